# quor_embed(TARGET_VAR SYMBOL FILE [GENERATED]) generates a .cpp that holds
# FILE's bytes as
#   extern const char SYMBOL[];  extern const std::size_t SYMBOL_size;
# (NUL-terminated, so text assets can be used as C strings), regenerated only
# when FILE changes. The generated source's path is stored in TARGET_VAR.
# GENERATED: FILE is the output of a custom command of the same directory,
# so it need not exist yet.
set(QUOR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)

function(quor_embed out_var symbol file)
  if(NOT EXISTS "${file}" AND NOT "GENERATED" IN_LIST ARGN)
    message(FATAL_ERROR "quor_embed: ${file} does not exist")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${QUOR_EMBED_SCRIPT}
    DEPENDS "${file}" ${QUOR_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
