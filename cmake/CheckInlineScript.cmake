# Run with cmake -P -DFILE=...: fails, removing FILE, when FILE holds text
# that would end or disturb the inline <script> element the page puts it in
# ("</script" or "<!--", in any letter case).
file(READ "${FILE}" content)
string(TOLOWER "${content}" lower)
foreach(bad "</script" "<!--")
  string(FIND "${lower}" "${bad}" at)
  if(NOT at EQUAL -1)
    file(REMOVE "${FILE}")
    message(FATAL_ERROR "${FILE} contains \"${bad}\" at offset ${at}: the page inlines it in a <script> element")
  endif()
endforeach()
