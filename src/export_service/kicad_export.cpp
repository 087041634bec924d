/*
 * Turns posted KiCad sheets into SVG drawings or netlists by running kicad-cli as a child process.
 * Each request checks its input, writes it to a fresh TempDir, runs the program through
 * run_kicad_cli, lets failed_export turn an unsuccessful run into an error answer, and reads the
 * output into memory before the directory is deleted on return. Requests share no mutable state
 * here: each has its own directory, which also serves as the child's HOME and working directory.
 * Failures come back as an Answer with a status and a one-line reason, not as exceptions raised by
 * this code.
 */
#include "export_service/kicad_export.h"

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

#include "export_service/cache.h"
#include "export_service/confine.h"
#include "export_service/references.h"
#include "util/gzip.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/process.h"
#include "util/text.h"
namespace quor {
namespace {

// The name used when the requested one is not acceptable; see safe_sheet_name.
constexpr const char* kSheetName = "sheet.kicad_sch";
// kicad-cli's exit status for an input file it cannot load.
constexpr int kKicadInvalidInput = 3;
// The "..." that marks a cut comes on top, so a shortened reason can take 503 bytes.
constexpr std::size_t kMaxReasonBytes = 500;
// Of kicad-cli's output only the end is kept, for the reason of a failure;
// the rest is read and dropped, however much there is.
constexpr std::size_t kKeptChildOutput = 64 * 1024;
// The child's PATH and locale: the system's, whatever the service has.
constexpr const char* kChildPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* kChildLocale = "C.UTF-8";
// Used for the version query only; exports take their limit from the options.
constexpr std::chrono::seconds kHealthTimeout{10};

// A private directory made with mkdtemp (mode 0700) under $TMPDIR or /tmp,
// removed with everything in it when the object goes away.
class TempDir {
 public:
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer rather than
  // the string itself. An empty $TMPDIR counts as unset.
  static Result<TempDir> make() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base) ? base : "/tmp";
    pattern += "/quor-sheet-export-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      return fail("cannot create a temporary directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                  std::strerror(errno));
    }
    return TempDir(buf.data());
  }
  // Empties the source's path, so that only one of the two objects deletes the directory.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  // Assigning over a live object would first have to delete the directory it owns; nothing here
  // needs that, so it is ruled out.
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      // A failed removal is ignored: a destructor has nobody to report it to, and the answer is
      // already made.
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// O_EXCL makes an existing file an error instead of overwriting it, so two inputs that end up at
// the same path are reported. A partly written file is left for the TempDir to delete.
Result<void> write_new_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(errno));
  if (const auto err = write_all(fd, data)) {
    ::close(fd);
    return fail("cannot write " + path + ": " + *err);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail("cannot write " + path + ": " + std::strerror(errno));
  return {};
}

// Returns nothing when the file cannot be opened or reading breaks off. An empty file is a success
// with an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

// The child's output as one line: its non-blank lines trimmed and joined by
// "; ", control characters blanked, invalid UTF-8 replaced, and the whole cut
// to a bounded length at a character boundary.
std::string one_line(std::string_view raw) {
  // Made valid first, so that the cut below can rely on well-formed characters.
  std::string text = utf8_lossy(raw);
  std::string out;
  std::size_t start = 0;
  // Each "\r" or "\n" ends a line, so "\r\n" gives an extra empty line, which is dropped like the
  // blank ones. "Error:\n\n  no file \n" becomes "Error:; no file".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    std::size_t b = line.find_first_not_of(" \t\f\v");
    if (b != std::string_view::npos) {
      std::size_t e = line.find_last_not_of(" \t\f\v");
      if (!out.empty()) out += "; ";
      for (char c : line.substr(b, e - b + 1)) {
        // The cast matters: where char is signed, the bytes of a multi-byte character are negative
        // and would be blanked as control characters.
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
      }
    }
    start = end + 1;
  }
  if (out.size() > kMaxReasonBytes) {
    // out[cut] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), its
    // character began earlier, so the cut moves back to that character's first byte. A two-byte
    // character at 499 and 500 moves the cut to 499.
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// Prefers standard error; standard output is used only when the former has nothing but blanks.
// Both may be empty, so callers handle an empty message.
std::string child_message(const RunResult& r) {
  std::string msg = one_line(r.err);
  if (msg.empty()) msg = one_line(r.out);
  return msg;
}

// Runs kicad-cli with `args` inside `dir`, confined to reading the system
// and writing `dir` (see confine.h), with an environment of its own: the
// system's PATH, a UTF-8 locale, and HOME and TMPDIR inside the directory so
// KiCad's settings, caches and lock files stay private and go away with it.
// Where kicad-cli cannot be confined it runs only with allow_unconfined. An
// installation in a root of its own runs there through bubblewrap, confined
// the same way inside it.
Result<RunResult> run_kicad_cli(const ServiceOptions& options, const KicadInstallation& kicad, const TempDir& dir,
                                std::vector<std::string> args, std::chrono::milliseconds timeout,
                                const std::atomic<bool>* cancel) {
  // mkdir fails if the folder exists, so a TempDir serves for one run only.
  const std::string tmp = dir.path() + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0) return fail("cannot create " + tmp + ": " + std::strerror(errno));
  // With a root, the program's path is meant inside that root; without one, it is looked up on the
  // host.
  const bool rooted = !kicad.root.empty();
  std::string program = kicad.program;
  if (rooted) {
    // A relative name is taken from the root's /usr/bin: "kicad-cli" becomes "/usr/bin/kicad-cli".
    // The check below puts the root in front, because it runs outside.
    if (program.empty() || program.front() != '/') program = "/usr/bin/" + program;
    if (::access((kicad.root + program).c_str(), X_OK) != 0) {
      return fail(kicad.root + program + ": " + std::strerror(errno));
    }
  } else {
    // Looked up with the service's own $PATH, before the child gets its fixed one. The absolute
    // path is needed for the Landlock rules and because the launcher accepts only a program with a
    // slash in it.
    auto resolved = resolve_program(kicad.program);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    program = std::move(*resolved);
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  const std::string launcher = confine_launcher_path(options.confine_launcher);
  // Both are tested on the host, also for an installation in a root, since rooted_command binds
  // this same launcher into it.
  if (landlock_abi() >= 1 && ::access(launcher.c_str(), X_OK) == 0) {
    std::vector<std::string> reads(std::begin(kConfinedReads), std::end(kConfinedReads));
    // program_files opens files on the host, so it would inspect the wrong ones for a program
    // inside a root.
    if (!rooted) {
      for (auto& file : program_files(program)) reads.push_back(std::move(file));
    }
    // The inputs, the output folder, HOME and TMPDIR all lie inside this one directory, so it is
    // the only folder that needs write access by default.
    std::vector<std::string> writes{dir.path(), "/dev/null"};
    writes.insert(writes.end(), options.confine_writable.begin(), options.confine_writable.end());
    // Inside a root the launcher is started by the path it is bound to there, not by its host
    // path.
    argv = confined_command(rooted ? kRootedLauncher : launcher, reads, writes, argv);
  } else if (!options.allow_unconfined) {
    return fail("kicad-cli cannot be confined (no Landlock, or no launcher at " + launcher +
                "); start the service with --allow-unconfined to run it anyway");
  }
  if (rooted) {
    // bubblewrap goes outermost: it starts the launcher, which starts kicad-cli. The rules are
    // then resolved against the paths inside the root. The other way round bubblewrap could not
    // work, as a process under Landlock file-system rules may not mount anything.
    argv = rooted_command(kicad.root, dir.path(), launcher, std::move(argv));
    auto bwrap = resolve_program("bwrap");
    if (!bwrap) return fail("cannot run bubblewrap (bwrap), which runs " + kicad.label() + ": " + bwrap.error().message);
    // rooted_command leaves the bare name "bwrap" as first element; the path found through the
    // service's $PATH takes its place.
    argv.front() = std::move(*bwrap);
  }
  RunOptions run;
  run.timeout = timeout;
  run.cwd = dir.path();
  run.keep_tail = kKeptChildOutput;
  run.cancel = cancel;
  // The service's environment is not passed on; the child sees only the four variables set below.
  run.clear_env = true;
  run.env = {{"PATH", kChildPath}, {"HOME", dir.path()}, {"TMPDIR", tmp}, {"LANG", kChildLocale}};
  return run_process(argv, run);
}

// The answer for an export run that did not succeed (`what` names the input
// for a 422), or nothing when kicad-cli exited with status 0.
std::optional<Answer> failed_export(const Result<RunResult>& run, const KicadInstallation& kicad,
                                    const ServiceOptions& options, std::string_view what) {
  if (!run) return text_answer(500, "cannot run " + kicad.label() + ": " + run.error().message);
  if (run->cancelled) return text_answer(kExportCancelled, "the export was stopped: nobody waits for it");
  if (run->timed_out) {
    return text_answer(504, "kicad-cli did not finish within " +
                                std::to_string(options.export_timeout.count()) + " s and was stopped");
  }
  const std::string msg = child_message(*run);
  if (run->term_signal != 0) {
    return text_answer(500, "kicad-cli ended by signal " + std::to_string(run->term_signal) +
                                (msg.empty() ? "" : ": " + msg));
  }
  // The one exit status that blames the input: it gives 422, while other non-zero statuses give
  // 500.
  if (run->exit_code == kKicadInvalidInput) {
    return text_answer(422, "kicad-cli cannot read " + std::string(what) + ": " + (msg.empty() ? "no message" : msg));
  }
  if (run->exit_code != 0) {
    return text_answer(500, "kicad-cli failed with exit status " + std::to_string(run->exit_code) +
                                (msg.empty() ? "" : ": " + msg));
  }
  return std::nullopt;
}

// The value 0 to 15 of a hexadecimal digit, or -1 for another character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs `kicad-cli sch export netlist` on `input` (a path inside `dir`) and
// answers with the netlist, every mention of `shown_from` + "/" removed so
// the answer names the posted files as they were posted and nothing of the
// service's own directories.
Answer export_netlist(const TempDir& dir, const std::string& input, const std::string& shown_from,
                      const ServiceOptions& options, const KicadInstallation& kicad, const std::atomic<bool>* cancel,
                      std::string_view what) {
  const std::string out = dir.path() + "/out/netlist.net";
  auto run = run_kicad_cli(options, kicad, dir, {"sch", "export", "netlist", "--output", out, input},
                           options.export_timeout, cancel);
  if (auto failed = failed_export(run, kicad, options, what)) return std::move(*failed);
  auto text = read_file(out);
  if (!text) {
    const std::string msg = child_message(*run);
    return text_answer(500, "kicad-cli wrote no netlist" + (msg.empty() ? "" : ": " + msg));
  }
  std::string body;
  body.reserve(text->size());
  // The slash is part of what is removed, so the rest is relative: with shown_from
  // "/tmp/x/project", "/tmp/x/project/sub/a.kicad_sch" becomes "sub/a.kicad_sch". This must come
  // before the directory itself is erased below, which would leave "/project/sub/a.kicad_sch".
  const std::string prefix = shown_from + "/";
  std::string_view rest = *text;
  // Copies the pieces between the matches in one pass, instead of erasing inside a large text,
  // which would move its tail for each match.
  for (auto at = rest.find(prefix); at != std::string_view::npos; at = rest.find(prefix)) {
    body.append(rest.substr(0, at));
    rest.remove_prefix(at + prefix.size());
  }
  body.append(rest);
  // The private directory itself (HOME and TMPDIR of the child live there)
  // never shows either.
  for (auto at = body.find(dir.path()); at != std::string::npos; at = body.find(dir.path(), at)) {
    // The next search starts at the same position, where the text after the erased part now
    // begins.
    body.erase(at, dir.path().size());
  }
  // The answer declares UTF-8, so invalid bytes are replaced; the common valid text is not copied.
  if (!is_valid_utf8(body)) body = utf8_lossy(body);
  return Answer{200, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

// Adds the line end itself, so reasons are passed without one. The version answer uses it with
// status 200 too.
Answer text_answer(int status, std::string reason) {
  reason.push_back('\n');
  return Answer{status, "text/plain; charset=utf-8", std::move(reason)};
}

// Reduces a requested name to a plain file name that can be joined to the private directory. It
// decodes first and cuts the folders off afterwards, so an encoded slash counts as a separator:
// "lib%2Famp.kicad_sch" gives "amp.kicad_sch". A name that fails the check is replaced by the
// fixed one, not refused.
std::string safe_sheet_name(std::string_view requested) {
  std::string decoded;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    // A "%" without two hexadecimal digits after it is kept as it is, and the character check
    // below then rejects the name.
    if (requested[i] == '%' && i + 2 < requested.size() && hex_value(requested[i + 1]) >= 0 &&
        hex_value(requested[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoding happens once: "%252F" becomes "%2F" and
      // stays so.
      decoded.push_back(static_cast<char>(hex_value(requested[i + 1]) * 16 + hex_value(requested[i + 2])));
      i += 2;
    } else {
      decoded.push_back(requested[i]);
    }
  }
  const auto slash = decoded.find_last_of("/\\");
  std::string base = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
  constexpr std::string_view kExtension = ".kicad_sch";
  // The strict > requires something before the extension, so ".kicad_sch" alone falls back. So
  // does "my sheet.kicad_sch", because of its blank.
  const bool safe = base.size() > kExtension.size() && base.size() <= 200 && base.ends_with(kExtension) &&
                    std::all_of(base.begin(), base.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.';
                    });
  return safe ? base : kSheetName;
}

// The input checks come first and answer 400 before anything is written or started. The name
// matters beyond the path, because kicad-cli names its output after it.
Answer export_sheet(std::string_view sheet, const ServiceOptions& options, const KicadInstallation& kicad,
                    std::string_view file_name, const std::atomic<bool>* cancel, Product product) {
  if (sheet.empty()) return text_answer(400, "empty request body: expected the text of a .kicad_sch sheet");
  if (!is_valid_utf8(sheet)) return text_answer(400, "request body is not valid UTF-8");
  const std::string name = safe_sheet_name(file_name);
  // An empty string means that no problem was found; otherwise the text itself becomes the reason.
  if (auto problem = reference_problem(name, sheet); !problem.empty()) return text_answer(400, std::move(problem));

  auto dir = TempDir::make();
  if (!dir) return text_answer(500, dir.error().message);
  const std::string sheet_path = dir->path() + "/" + name;
  const std::string out_dir = dir->path() + "/out";
  if (auto w = write_new_file(sheet_path, sheet); !w) return text_answer(500, w.error().message);
  if (::mkdir(out_dir.c_str(), 0700) != 0) {
    return text_answer(500, "cannot create " + out_dir + ": " + std::strerror(errno));
  }
  if (product == Product::kNetlist) {
    // The sheet lies directly in the private directory, so that directory is the prefix to hide.
    return export_netlist(*dir, sheet_path, dir->path(), options, kicad, cancel, "the sheet");
  }

  auto run = run_kicad_cli(options, kicad, *dir,
                           {"sch", "export", "svg", "--pages", "1", "--output", out_dir, sheet_path},
                           options.export_timeout, cancel);
  if (auto failed = failed_export(run, kicad, options, "the sheet")) return std::move(*failed);
  const std::string msg = child_message(*run);
  // kicad-cli names the SVG after the sheet; with --pages 1 it is the only one.
  std::optional<std::string> svg;
  // With an error code the listing does not throw when the folder cannot be opened: the loop runs
  // zero times and the answer is "wrote no SVG".
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(out_dir, ec)) {
    if (e.path().extension() == ".svg") {
      svg = read_file(e.path().string());
      break;
    }
  }
  if (!svg) return text_answer(500, "kicad-cli wrote no SVG" + (msg.empty() ? "" : ": " + msg));
  return Answer{200, "image/svg+xml", std::move(*svg)};
}

// Takes the project by value because it frees the texts as it goes. The steps are those of
// export_sheet, but with a folder tree as input and all drawings in one JSON answer.
Answer export_project(ProjectFiles project, const ServiceOptions& options, const KicadInstallation& kicad,
                      const std::atomic<bool>* cancel, Product product) {
  // All files are checked before the first is written, so a refused project leaves nothing on
  // disk.
  for (const auto& [name, text] : project.files) {
    if (auto problem = reference_problem(name, text); !problem.empty()) return text_answer(400, std::move(problem));
  }
  auto dir = TempDir::make();
  if (!dir) return text_answer(500, dir.error().message);
  const std::string project_dir = dir->path() + "/project";
  const std::string out_dir = dir->path() + "/out";
  // Inputs and outputs get separate folders, so an SVG found in "out" cannot be one of the posted
  // files.
  for (const std::string& d : {project_dir, out_dir}) {
    if (::mkdir(d.c_str(), 0700) != 0) return text_answer(500, "cannot create " + d + ": " + std::strerror(errno));
  }
  // The names were checked (relative, no "." or ".." parts), so every path
  // stays inside the fresh folder, whose sub-folders are made here.
  for (auto& [name, text] : project.files) {
    // Makes the parents from the outside in: for "a/b/c.kicad_sch" first "a", then "a/b". A folder
    // that exists already is expected, since several files can share it.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string folder = project_dir + "/" + name.substr(0, slash);
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return text_answer(500, "cannot create " + folder + ": " + std::strerror(errno));
      }
    }
    if (auto w = write_new_file(project_dir + "/" + name, text); !w) return text_answer(500, w.error().message);
    // Swapping with an empty string releases the memory, which clear() need not do. Large projects
    // are thus not held in memory and on disk at once.
    std::string().swap(text);
  }
  // Must be built before the next line empties the project, root name included.
  const std::string root_path = project_dir + "/" + project.root;
  project = {};
  if (product == Product::kNetlist) {
    return export_netlist(*dir, root_path, project_dir, options, kicad, cancel, "the root sheet");
  }

  // No --pages here: every sheet of the hierarchy is drawn.
  auto run = run_kicad_cli(options, kicad, *dir, {"sch", "export", "svg", "--output", out_dir, root_path},
                           options.export_timeout, cancel);
  if (auto failed = failed_export(run, kicad, options, "the root sheet")) return std::move(*failed);
  const std::string msg = child_message(*run);

  // kicad-cli names each SVG after the chain of sheet names of its instance.
  std::vector<std::pair<std::string, std::string>> drawings;  // name without ".svg", path
  std::size_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(out_dir, ec)) {
    const std::string file = e.path().filename().string();
    if (!file.ends_with(".svg") || !e.is_regular_file(ec)) continue;
    // The sizes are added up from the directory listing, so the limit below is enforced before any
    // drawing is read into memory.
    total += e.file_size(ec);
    drawings.emplace_back(file.substr(0, file.size() - 4), e.path().string());
  }
  if (ec) return text_answer(500, "cannot list " + out_dir + ": " + ec.message());
  if (drawings.empty()) return text_answer(500, "kicad-cli wrote no SVG" + (msg.empty() ? "" : ": " + msg));
  if (total > kMaxProjectDrawingBytes) {
    return text_answer(422, "the drawings of the project take " + std::to_string(total) + " bytes, more than " +
                                std::to_string(kMaxProjectDrawingBytes));
  }
  // The order of a directory listing is unspecified; sorting by name makes equal drawings give an
  // equal answer.
  std::sort(drawings.begin(), drawings.end());
  // Escaping adds a few percent.
  std::string body;
  // An estimate that avoids repeated growth, not a limit. Two drawings of 800,000 bytes together
  // reserve 800,000 + 100,000 + 128 + 64 = 900,192 bytes.
  body.reserve(total + total / 8 + 64 * drawings.size() + 64);
  // The result has the form {"sheets":{"NAME":"SVG text",...}}, written piece by piece so that no
  // second copy of all drawings is built first.
  body += "{\"sheets\":{";
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    auto svg = read_file(drawings[i].second);
    if (!svg) return text_answer(500, "cannot read " + drawings[i].second);
    if (i > 0) body += ',';
    append_json_string(body, utf8_lossy(drawings[i].first));
    body += ':';
    // JSON text must be valid UTF-8. Testing first saves a converted copy of each drawing that is
    // valid already.
    if (is_valid_utf8(*svg)) {
      append_json_string(body, *svg);
    } else {
      append_json_string(body, utf8_lossy(*svg));
    }
  }
  body += "}}";
  return Answer{200, "application/json", std::move(body)};
}

// Runs through the same confinement and root handling as an export, so success also shows that the
// program can be started that way. An empty output counts as a failure even with exit status 0.
Answer kicad_cli_version(const ServiceOptions& options, const KicadInstallation& kicad) {
  auto dir = TempDir::make();
  if (!dir) return text_answer(500, kicad.label() + ": " + dir.error().message);
  auto run = run_kicad_cli(options, kicad, *dir, {"version"}, kHealthTimeout, nullptr);
  if (!run) return text_answer(500, "cannot run " + kicad.label() + ": " + run.error().message);
  if (run->timed_out) return text_answer(500, kicad.label() + " version did not answer in time");
  const std::string version = one_line(run->out);
  if (run->exit_code != 0 || version.empty()) {
    std::string msg = child_message(*run);
    return text_answer(500, kicad.label() + " version failed" + (msg.empty() ? "" : ": " + msg));
  }
  return text_answer(200, version);
}

// Builds the bubblewrap command that shows the child the installation's root as "/". bubblewrap
// carries out its options in the order given, so the sequence below matters. Only the listing of
// the root and a few tests touch the file system; nothing is started here.
std::vector<std::string> rooted_command(const std::string& root, const std::string& dir,
                                        const std::string& launcher, std::vector<std::string> argv) {
  std::vector<std::string> cmd{"bwrap"};
  // The root's own folders; its top-level links (/bin -> usr/bin on a
  // merged-/usr system) as links.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
  // Sorted so that the same root gives the same command, whatever order the listing has.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = root + "/" + name;
    // Tested before the names, because a link must be recreated as a link. Its target is passed as
    // written, so "usr/bin" is resolved inside the new root and not on the host.
    if (std::filesystem::is_symlink(path, ec)) {
      const auto target = std::filesystem::read_symlink(path, ec);
      if (!ec) cmd.insert(cmd.end(), {"--symlink", target.string(), "/" + name});
    } else if (name == "usr" || name == "etc" || name == "var" || name == "opt") {
      // Bound read-only. Real folders with other names, such as home, do not appear inside.
      cmd.insert(cmd.end(), {"--ro-bind", path, "/" + name});
    }
  }
  cmd.insert(cmd.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/run"});
  // The confined program reads the list of online CPUs from here. bubblewrap fails on a source
  // that does not exist, hence the test.
  if (std::filesystem::exists("/sys/devices/system/cpu", ec)) {
    cmd.insert(cmd.end(), {"--ro-bind", "/sys/devices/system/cpu", "/sys/devices/system/cpu"});
  }
  // The launcher belongs to the host and not to the installation, so it is bound in as a single
  // read-only file.
  if (!launcher.empty()) cmd.insert(cmd.end(), {"--ro-bind", launcher, kRootedLauncher});
  // This must follow the tmpfs on /tmp: the private directory usually lies there, and a later
  // mount would hide it. It keeps its host path inside, so the paths in the arguments, HOME and
  // TMPDIR stay valid. The new network namespace has no connection to the outside, and the child
  // is killed when its parent ends.
  cmd.insert(cmd.end(), {"--bind", dir, dir, "--chdir", dir, "--unshare-pid", "--unshare-net", "--unshare-ipc",
                         "--unshare-uts", "--die-with-parent", "--"});
  cmd.insert(cmd.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return cmd;
}

}  // namespace quor
