#include "export_service/project_body.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <istream>
#include <streambuf>
#include <zlib.h>

#include "export_service/cache.h"
#include "util/gzip.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/process.h"
#include "util/text.h"
namespace quor {
namespace {

bool ends_with_extension(std::string_view name) {
  for (std::string_view ext : {".kicad_sch", ".kicad_pro", ".kicad_wks"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// Receives the parser's events for the project body, keeps the expected
// members and stops at the first thing out of place with its reason.
class ProjectReader {
 public:
  using json = nlohmann::json;
  ProjectFiles project;
  std::string problem;
  bool has_root = false;
  bool has_files = false;

  bool null() { return value("null"); }
  bool boolean(bool) { return value("a boolean"); }
  bool number_integer(json::number_integer_t) { return value("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return value("a number"); }
  bool number_float(json::number_float_t, const std::string&) { return value("a number"); }
  bool binary(json::binary_t&) { return value("binary"); }
  bool start_array(std::size_t) { return value("an array"); }
  bool end_array() { return false; }  // never reached: arrays are refused as they open

  bool string(std::string& text) {
    switch (at_) {
      case At::kRoot:
        project.root = std::move(text);
        at_ = At::kTop;
        return true;
      case At::kFile:
        project.files[current_] = std::move(text);
        at_ = At::kFiles;
        return true;
      default:
        return value("a string");
    }
  }
  bool start_object(std::size_t) {
    if (at_ == At::kStart) {
      at_ = At::kTop;
      return true;
    }
    if (at_ == At::kFilesValue) {
      at_ = At::kFiles;
      return true;
    }
    return value("an object");
  }
  bool end_object() {
    at_ = at_ == At::kFiles ? At::kTop : At::kDone;
    return true;
  }
  bool key(std::string& name) {
    if (at_ == At::kTop) {
      if (name == "root" || name == "files") {
        bool& seen = name == "root" ? has_root : has_files;
        if (seen) return fail("duplicate member " + shown_quoted(name));
        seen = true;
        at_ = name == "root" ? At::kRoot : At::kFilesValue;
        return true;
      }
      return fail("unknown member " + shown_quoted(name) + "; expected \"root\" and \"files\"");
    }
    // In "files": a file name.
    if (auto why = project_file_name_problem(name); !why.empty()) {
      return fail("file name " + shown_quoted(name) + ": " + why);
    }
    if (project.files.contains(name)) return fail("file name " + shown_quoted(name) + " appears twice");
    if (project.files.size() >= kMaxProjectFiles) {
      return fail("more than " + std::to_string(kMaxProjectFiles) + " files");
    }
    current_ = std::move(name);
    at_ = At::kFile;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (problem.empty()) {
      problem = "the body is not valid JSON (at byte " + std::to_string(position > 0 ? position - 1 : 0) + ")";
    }
    return false;
  }

 private:
  enum class At { kStart, kTop, kRoot, kFilesValue, kFiles, kFile, kDone };

  // A value where it is not expected (or of the wrong kind).
  bool value(const char* kind) {
    switch (at_) {
      case At::kStart:
        return fail("the body is not a JSON object");
      case At::kRoot:
        return fail(std::string("\"root\" is ") + kind + ", not a string");
      case At::kFilesValue:
        return fail(std::string("\"files\" is ") + kind + ", not an object");
      case At::kFile:
        return fail("file " + shown_quoted(current_) + ": the value is " + kind + ", not a string");
      default:
        return fail("the body is not a JSON object");
    }
  }
  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  At at_ = At::kStart;
  std::string current_;
};

// Thrown through the parser when the body's text cannot go on, so that the
// parser builds no error message (which would copy the token in progress).
struct TextStopped {};

// The JSON text of a body for the parser, a chunk at a time: the body's own
// bytes, or a gzip body inflated into a 64 KiB buffer. Every chunk is
// counted against the bound and charged (twice: see read_project_body)
// before the parser sees it. A fault ends the text: the parser's next read
// throws TextStopped, and the fault is the reason.
class BodyText : public std::streambuf {
 public:
  enum class Fault { kNone, kCorrupt, kTooLarge, kOverBudget };

  BodyText(std::string_view body, bool gzip, std::size_t max_bytes, BodyCharge* charge)
      : body_(body), gzip_(gzip), max_bytes_(max_bytes), charge_(charge) {
    // What the text is expected to take is charged at once, so that bodies
    // arriving together are taken or refused whole rather than each
    // getting part of the way: the body's own length, or for gzip the
    // length its (last) member states, within the bound. A member that
    // states less than it holds is charged further as it inflates.
    std::size_t expected = std::min(body_.size(), max_bytes_);
    if (gzip_) {
      expected = 0;
      if (body_.size() >= 18) {
        const auto* tail = reinterpret_cast<const unsigned char*>(body_.data() + body_.size() - 4);
        expected = std::min<std::size_t>(
            tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::uint32_t>(tail[3]) << 24), max_bytes_);
      }
    }
    if (charge_ && expected > 0) {
      if (charge_->add(2 * expected)) {
        paid_ = 2 * expected;
      } else {
        fault_ = Fault::kOverBudget;
      }
    }
    if (gzip_) {
      started_ = inflateInit2(&z_, 15 + 16) == Z_OK;
      if (!started_) fault_ = Fault::kCorrupt;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body_.data()));
      in_left_ = body_.size();
    }
  }
  ~BodyText() override {
    if (started_) inflateEnd(&z_);
  }
  BodyText(const BodyText&) = delete;
  BodyText& operator=(const BodyText&) = delete;

  Fault fault() const { return fault_; }
  // The whole text of a body sent as is, admitted at once (bound and
  // charge); nothing for a gzip body or when it cannot be admitted (the
  // fault says why and the stream ends at once).
  std::optional<std::string_view> whole_text() {
    if (gzip_ || fault_ != Fault::kNone || read_ != 0) return std::nullopt;
    if (!admit(body_.size())) return std::nullopt;
    return body_;
  }
  // Once the parser is gone: gives back what was charged beyond the text
  // read (the parser's copy of it, and any part of the expected length
  // that never came).
  void parser_done() {
    if (charge_ && paid_ > read_) charge_->remove(paid_ - read_);
    paid_ = std::min(paid_, read_);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fault_ != Fault::kNone) throw TextStopped{};
    char* begin = nullptr;
    const std::size_t n = gzip_ ? inflate_chunk(begin) : plain_chunk(begin);
    if (fault_ == Fault::kNone && n > 0) admit(n);
    if (fault_ != Fault::kNone) throw TextStopped{};
    if (n == 0) return traits_type::eof();
    setg(begin, begin, begin + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  bool admit(std::size_t n) {
    if (n > max_bytes_ - read_) {
      fault_ = Fault::kTooLarge;
      return false;
    }
    const std::size_t need = 2 * (read_ + n);  // no overflow: read_ + n is within max_bytes_
    if (charge_ && need > paid_) {
      if (!charge_->add(need - paid_)) {
        fault_ = Fault::kOverBudget;
        return false;
      }
      paid_ = need;
    }
    read_ += n;
    return true;
  }

  std::size_t plain_chunk(char*& begin) {
    const std::size_t n = std::min(kChunk, body_.size() - read_);
    begin = const_cast<char*>(body_.data() + read_);
    return n;
  }

  std::size_t inflate_chunk(char*& begin) {
    begin = buf_;
    while (!ended_) {
      if (z_.avail_in == 0 && in_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(in_left_, 1u << 30);
        z_.avail_in = static_cast<uInt>(n);
        in_left_ -= n;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf_);
      z_.avail_out = kChunk;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t got = kChunk - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0 && in_left_ == 0) {
          ended_ = true;
        } else if (inflateReset(&z_) != Z_OK) {  // another member follows
          fault_ = Fault::kCorrupt;
          return 0;
        }
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
        // Damaged data, or cut short (no progress with all input used).
        fault_ = Fault::kCorrupt;
        return 0;
      }
      if (got > 0) return got;
    }
    return 0;
  }

  std::string_view body_;
  bool gzip_;
  std::size_t max_bytes_;
  BodyCharge* charge_;
  std::size_t read_ = 0;  // bytes of JSON text handed to the parser
  std::size_t paid_ = 0;  // bytes charged for them
  Fault fault_ = Fault::kNone;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  std::size_t in_left_ = 0;
  char buf_[kChunk];
};

// The project in `text`, or why not (a BodyText fault takes precedence over
// the parser's complaint, which it caused).
std::expected<ProjectFiles, BodyError> parse_text(BodyText& text, std::size_t max_bytes) {
  auto refused = [&](BodyFault fault, std::string reason) {
    return std::unexpected(BodyError{fault, std::move(reason)});
  };
  auto fault = [&]() -> std::optional<BodyError> {
    switch (text.fault()) {
      case BodyText::Fault::kNone:
        return std::nullopt;
      case BodyText::Fault::kCorrupt:
        return BodyError{BodyFault::kInvalid, "the body is not valid gzip data"};
      case BodyText::Fault::kTooLarge:
        return BodyError{BodyFault::kTooLarge, "request body too large: more than " + std::to_string(max_bytes) +
                                                   " bytes after decompression"};
      case BodyText::Fault::kOverBudget:
        return BodyError{BodyFault::kOverBudget, "too many request bodies in progress; try again later"};
    }
    return std::nullopt;
  };
  std::istream in(&text);
  bool ok = false;
  ProjectReader reader;
  try {
    // A body sent as is lies in memory whole: the parser reads it directly,
    // far faster than through the stream, once all of it is admitted.
    const auto whole = text.whole_text();
    if (whole ? whole->empty() : text.sgetc() == std::char_traits<char>::eof()) {
      return refused(BodyFault::kInvalid, "empty request body: expected a JSON object of the project's files");
    }
    ok = whole ? nlohmann::json::sax_parse(whole->begin(), whole->end(), &reader)
               : nlohmann::json::sax_parse(in, &reader);
  } catch (const TextStopped&) {
    ok = false;
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  // The parser and its copy of the last token are gone.
  text.parser_done();
  if (auto f = fault()) return std::unexpected(*f);
  if (!ok) return refused(BodyFault::kInvalid, reader.problem.empty() ? "the body is not valid JSON" : reader.problem);
  if (!reader.has_root) return refused(BodyFault::kInvalid, "\"root\" is missing");
  if (!reader.has_files) return refused(BodyFault::kInvalid, "\"files\" is missing");
  ProjectFiles& project = reader.project;
  if (!project.files.contains(project.root)) {
    return refused(BodyFault::kInvalid, "root " + shown_quoted(project.root) + " is not one of the files");
  }
  if (!project.root.ends_with(".kicad_sch")) {
    return refused(BodyFault::kInvalid, "root " + shown_quoted(project.root) + " is not a .kicad_sch file");
  }
  // A file name cannot also be a folder of another file.
  for (const auto& [name, file] : project.files) {
    const std::string folder = name + "/";
    const auto inside = project.files.lower_bound(folder);
    if (inside != project.files.end() && inside->first.starts_with(folder)) {
      return refused(BodyFault::kInvalid, "file name " + shown_quoted(inside->first) + ": " + shown_quoted(name) +
                                              " is a file, not a folder");
    }
  }
  return std::move(project);
}

}  // namespace

std::string shown_quoted(std::string_view s) {
  constexpr std::size_t kShown = 200;
  std::string text = utf8_lossy(s.substr(0, kShown + 4));
  bool cut = s.size() > kShown;
  if (cut) {
    std::size_t n = kShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
    }
    if (code != 0x100) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}


std::string project_file_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (!is_valid_utf8(name)) return "not valid UTF-8";
  if (name.front() == '/') return "an absolute path";
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (++parts > kMaxProjectLevels) return "more than " + std::to_string(kMaxProjectLevels) + " levels";
    if (part.empty()) return "an empty part";
    if (part == "." || part == "..") return "a part is \"" + std::string(part) + "\"";
    if (part.size() > 255) return "a part longer than 255 bytes";
    start = end + 1;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F)) {
      return "a control character";
    }
    if (c == '\\') return "a backslash";
  }
  const std::string_view base = name.substr(name.find_last_of('/') + 1);
  if (!ends_with_extension(base)) return "not a .kicad_sch, .kicad_pro or .kicad_wks file";
  if (base.size() == std::string_view(".kicad_sch").size()) return "no name before the extension";
  return {};
}

Result<ProjectFiles> parse_project(std::string_view json) {
  auto project = read_project_body(json, false, json.size(), nullptr);
  if (!project) return fail(std::move(project.error().reason));
  return std::move(*project);
}

std::expected<ProjectFiles, BodyError> read_project_body(std::string_view body, bool gzip, std::size_t max_text_bytes,
                                                         BodyCharge* charge) {
  BodyText text(body, gzip, max_text_bytes, charge);
  return parse_text(text, max_text_bytes);
}

}  // namespace quor
