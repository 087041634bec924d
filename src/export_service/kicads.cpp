/*
 * Decides which installed kicad-cli opens a given set of sheets. sheet_format takes the stated
 * format from a sheet's text, Kicads::known supplies the installations whose version is known, and
 * choose_kicad weighs the two and returns a position or a refusal message. Versions come from
 * running the programs, so they are kept in slots shared between threads and tied to the identity
 * of the program file. The position counts within the list choose_kicad was given, not within
 * installations().
 */
#include "export_service/kicads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "export_service/kicad_export.h"
#include "export_service/options.h"

namespace quor {
namespace {

// Identity of a program file: a changed file means kicad-cli may have changed.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

// Gives an identity only to a regular file this process may execute; stat follows symbolic links,
// so a link counts as its target. find_kicad_roots and program_id use the nullopt result to pass
// over a candidate.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The file an installation starts: inside its root, or the path itself when
// it holds a "/", else the first executable of that name on PATH.
std::optional<FileId> program_id(const KicadInstallation& kicad) {
  if (!kicad.root.empty()) return file_id(kicad.root + kicad.program);
  if (kicad.program.find('/') != std::string::npos) return file_id(kicad.program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry in PATH means the current directory, so "a::b" searches a, then ".", then b.
    if (dir.empty()) dir = ".";
    if (auto id = file_id(dir + "/" + kicad.program)) return id;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Reads at most six digits, which keeps the sum well inside an int: "10.0.7" gives 10, while ""
// and "v9" give 0.
int leading_number(std::string_view text) {
  int n = 0;
  std::size_t i = 0;
  for (; i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return i == 0 ? 0 : n;
}

// The text after `(name` at a token boundary within `head`, or npos.
std::size_t after_token(std::string_view head, std::string_view name) {
  // A match followed by anything but white space is passed over: in "(versions 3) (version
  // 20231120)" the first hit is followed by an "s", so the search goes on to the second.
  for (std::size_t at = head.find(name); at != std::string_view::npos; at = head.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end < head.size() &&
        (head[end] == ' ' || head[end] == '\t' || head[end] == '\n' || head[end] == '\r')) {
      return end;
    }
  }
  return std::string_view::npos;
}

std::string describe(const KnownKicad& k) {
  std::string out = k.name();
  if (const auto newest = newest_format(k.major)) out += " reads formats up to " + std::to_string(newest);
  return out;
}

}  // namespace

std::string KicadInstallation::label() const { return root.empty() ? program : "kicad-cli in " + root; }

std::vector<KicadInstallation> find_kicad_roots(const std::string& folder) {
  std::vector<KicadInstallation> out;
  if (folder.empty()) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string root = e.path().string();
    if (!e.is_directory(ec) || root.ends_with(".partial")) continue;
    if (file_id(root + "/usr/bin/kicad-cli")) out.push_back({"/usr/bin/kicad-cli", root});
  }
  // Directory order is unspecified and choose_kicad settles ties by position, so sorting keeps the
  // choice stable. The order is by text: "10" comes before "9".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.root < b.root; });
  return out;
}

std::string KnownKicad::name() const {
  return "kicad-cli " + version + (installation.root.empty() ? "" : " in " + installation.root);
}

int SheetFormat::generator_major() const { return leading_number(generator_version); }

SheetFormat sheet_format(std::string_view sheet) {
  SheetFormat format;
  const std::string_view head = sheet.substr(0, 4096);
  if (head.find("(kicad_sch") == std::string_view::npos) return format;
  if (auto at = after_token(head, "(version"); at != std::string_view::npos) {
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\n' || head[at] == '\r'))
      ++at;
    std::int64_t v = 0;
    std::size_t digits = 0;
    for (; at < head.size() && digits < 12 && head[at] >= '0' && head[at] <= '9'; ++at, ++digits) {
      v = v * 10 + (head[at] - '0');
    }
    if (digits > 0) format.version = v;
  }
  if (auto at = after_token(head, "(generator_version"); at != std::string_view::npos) {
    const auto open = head.find('"', at);
    // Without an opening quote close must be npos too, since open + 1 would wrap to 0 and search
    // from the start of head.
    const auto close = open == std::string_view::npos ? open : head.find('"', open + 1);
    if (close != std::string_view::npos && close - open <= 32) {
      format.generator_version = std::string(head.substr(open + 1, close - open - 1));
    }
  }
  return format;
}

// The refusal in choose_kicad walks majors 6 to 10 and then falls back to 11 with numbers of its
// own, so a new case here needs that part changed as well.
std::int64_t newest_format(int major) {
  switch (major) {
    case 6:
      return 20211123;
    case 7:
      return 20230121;
    case 8:
      return 20231120;
    case 9:
      return 20250114;
    case 10:
      return 20260306;
    default:
      return 0;
  }
}

std::expected<std::size_t, std::string> choose_kicad(std::span<const KnownKicad> kicads,
                                                     std::span<const PostedSheet> sheets) {
  const PostedSheet* newest = nullptr;  // the sheet of the newest format
  // Kept apart from newest because the highest major and the highest format may sit in different
  // sheets. Both comparisons are strict, so the first sheet wins a tie.
  const PostedSheet* newest_major = nullptr;
  for (const auto& s : sheets) {
    if (!newest || s.format.version > newest->format.version) newest = &s;
    if (!newest_major || s.format.generator_major() > newest_major->format.generator_major())
      newest_major = &s;
  }
  const std::int64_t format = newest ? newest->format.version : 0;
  const int major = newest_major ? newest_major->format.generator_major() : 0;
  const auto reads = [&](const KnownKicad& k) {
    const auto top = newest_format(k.major);
    return top == 0 || format <= top;
  };

  bool all_known = true;
  int newest_installed = 0;
  for (const auto& k : kicads) {
    all_known = all_known && newest_format(k.major) != 0;
    newest_installed = std::max(newest_installed, k.major);
  }
  // One installation of an unknown release switches this check off. With 9 and 10 installed, a
  // sheet from 11.0 is refused here even when its format is one that 10 reads.
  const bool too_new_major = all_known && major > newest_installed;
  std::optional<std::size_t> pick;
  if (!too_new_major) {
    for (std::size_t i = 0; i < kicads.size() && !pick; ++i) {
      // The test for 0 keeps a sheet without a generator version from matching an installation
      // whose major is 0. An equal major is not enough: a 9.0 sheet in format 20250901 is past 9's
      // 20250114, so the search below finds 10.
      if (major != 0 && kicads[i].major == major && reads(kicads[i])) pick = i;
    }
    // Else the oldest known release that reads the design; one this table
    // does not know comes last.
    const auto rank = [&](std::size_t j) {
      return newest_format(kicads[j].major) == 0 ? 1000 : kicads[j].major;
    };
    // Starts from the first installation that reads the format and compares all later ones with
    // it. For 10 then 9 and format 20231120, best moves from 0 to 1. Equal ranks keep the one
    // listed first.
    for (std::size_t j = 0; j < kicads.size() && !pick.has_value(); ++j) {
      if (!reads(kicads[j])) continue;
      std::size_t best = j;
      for (std::size_t k = j + 1; k < kicads.size(); ++k) {
        if (reads(kicads[k]) && rank(k) < rank(best)) best = k;
      }
      pick = best;
    }
  }
  if (pick) return *pick;

  // Nothing installed reads it: say what the file is and what to install.
  const PostedSheet& culprit = too_new_major ? *newest_major : *newest;
  std::string saved = culprit.format.generator_version.empty()
                          ? "in file format " + std::to_string(culprit.format.version)
                          : "by KiCad " + culprit.format.generator_version + " in file format " +
                                std::to_string(culprit.format.version);
  std::string installed;
  for (const auto& k : kicads) {
    if (!installed.empty()) installed += "; ";
    installed += describe(k);
  }
  int needed = std::max(major, 0);
  if (!too_new_major) {
    // Finds the lowest major whose limit covers the format: 20250901 is past 9's 20250114, so 10
    // is named.
    for (int m = 6; m <= 10; ++m) {
      if (newest_format(m) >= format) {
        needed = std::max(needed, m);
        break;
      }
    }
    if (newest_format(10) < format) needed = std::max(needed, 11);
  }
  return std::unexpected(culprit.name + " was saved " + saved +
                         ", newer than every KiCad this service has (" + installed + "): install KiCad " +
                         std::to_string(needed) +
                         " or later for the export service (scripts/setup.sh installs KiCad 10)");
}

// slots[i] belongs to installations[i], and neither vector changes length after construction.
// installations is not written again, so it is read without a lock. Where both mutexes are held,
// reading_mu is taken first.
struct Kicads::State {
  struct Slot {
    KicadInstallation installation;
    std::optional<FileId> read_from;  // the program file the version was read from
    std::string version;              // empty: not read yet, or failed
    std::string problem;              // why it cannot run, from the last reading
  };
  std::vector<KicadInstallation> installations;
  mutable std::mutex mu;    // guards slots
  std::mutex reading_mu;    // one reading at a time
  std::vector<Slot> slots;  // guarded by mu
};

Kicads::Kicads(std::vector<KicadInstallation> installations) : state_(std::make_unique<State>()) {
  state_->installations = std::move(installations);
  for (const auto& i : state_->installations) state_->slots.push_back({i, std::nullopt, {}, {}});
}

Kicads::~Kicads() = default;

const std::vector<KicadInstallation>& Kicads::installations() const { return state_->installations; }

std::vector<KnownKicad> Kicads::known(const ServiceOptions& options) {
  State& s = *state_;
  const std::size_t n = s.installations.size();
  std::vector<std::optional<FileId>> ids(n);
  std::vector<std::size_t> stale;
  const auto find_stale = [&] {
    stale.clear();
    std::lock_guard lock(s.mu);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = program_id(s.installations[i]);
      const auto& slot = s.slots[i];
      // Also true for a program that is missing or failed last time, so those are tried again on
      // each call.
      if (!ids[i] || !slot.read_from || *slot.read_from != *ids[i]) stale.push_back(i);
    }
  };
  find_stale();
  std::unique_lock reading(s.reading_mu, std::defer_lock);
  if (!stale.empty()) {
    // A reading under way (the one at start, say) may have read them.
    reading.lock();
    find_stale();
  }
  if (!stale.empty()) {
    std::vector<Answer> answers(n);
    std::vector<std::thread> threads;
    for (std::size_t i : stale) {
      // mu is not held while the programs run, so summary can still answer. Each thread writes its
      // own element of answers, and i is copied because the loop moves on.
      threads.emplace_back([&, i] { answers[i] = kicad_cli_version(options, s.installations[i]); });
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(s.mu);
    for (std::size_t i : stale) {
      auto& slot = s.slots[i];
      std::string body = answers[i].body;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      // ids[i] was taken before the run, so a program replaced meanwhile differs from the stored
      // identity at the next call and is read again.
      if (answers[i].status == 200 && ids[i]) {
        slot.read_from = ids[i];
        slot.version = body;
        slot.problem.clear();
      } else {
        slot.read_from.reset();
        slot.version.clear();
        slot.problem = body;
      }
    }
  }
  std::vector<KnownKicad> out;
  std::lock_guard lock(s.mu);
  for (const auto& slot : s.slots) {
    // Skipping a slot shifts those after it, so a position in out may differ from the one in
    // installations.
    if (slot.version.empty()) continue;
    out.push_back({slot.installation, slot.version, leading_number(slot.version)});
  }
  return out;
}

// Takes only mu and looks at no program file, so it reports the last reading even if a program has
// changed since.
std::string Kicads::summary(bool& usable) const {
  const State& s = *state_;
  std::lock_guard lock(s.mu);
  std::string out;
  usable = false;
  for (const auto& slot : s.slots) {
    if (!out.empty()) out += ", ";
    if (!slot.version.empty()) {
      out += KnownKicad{slot.installation, slot.version, 0}.name();
      usable = true;
    } else if (!slot.problem.empty()) {
      out += slot.problem;
    } else {
      out += slot.installation.label() + " (version not read yet)";
      usable = true;
    }
  }
  if (s.slots.empty()) out = "no KiCad installation is configured";
  return out;
}

}  // namespace quor
