/*
 * Runs the atomic writer against real files in a temporary folder and compares contents,
 * permission bits and the full list of names, so that a stray temporary file fails a test as
 * surely as wrong bytes do. The cases cover a new file, a replacement through a symbolic link, a
 * set whose second write fails, and the messages of the check made before writing. Process-wide
 * settings that a test changes (file-creation mask, size limit, signal handler) are put back
 * before the result is asserted, because a failed ASSERT leaves the test function at once.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quor {
namespace {

// The names in `dir`.
std::set<std::string> names(const testing::TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path)) out.insert(e.path().filename().string());
  return out;
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits of st_mode and keeps the permission bits with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

TEST(AtomicFile, NewFileGetsDefaultPermissionsAndNoTemporaryStays) {
  testing::TempDir dir("quor-atomic");
  // With mask 027 a file created with 0666 ends up as 0640, the mode expected below.
  const mode_t old_mask = ::umask(027);
  const auto written = write_file_atomically(dir / "a.svg", "<svg/>");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(get(dir / "a.svg"), "<svg/>");
  EXPECT_EQ(mode_of(dir / "a.svg"), 0640u);
  EXPECT_EQ(names(dir), std::set<std::string>{"a.svg"});
}

TEST(AtomicFile, ReplacedFileKeepsItsPermissionsAndLinksStayLinks) {
  testing::TempDir dir("quor-atomic");
  // The old text is longer than the new one, so bytes left over from it would show in the
  // comparison.
  put(dir / "a.svg", "old old old");
  ::chmod((dir / "a.svg").c_str(), 0600);
  fs::create_symlink("a.svg", dir / "link.svg");
  ASSERT_TRUE(write_file_atomically(dir / "link.svg", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.svg"));
  EXPECT_EQ(get(dir / "a.svg"), "new");
  EXPECT_EQ(mode_of(dir / "a.svg"), 0600u);
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.svg", "link.svg"}));
}

// A size limit stops the second file's write: neither target changes, and
// the first file's finished temporary copy is removed as well.
TEST(AtomicFile, FailedWriteLeavesEveryTargetAsItWas) {
  testing::TempDir dir("quor-atomic");
  put(dir / "a.svg", "old svg");
  put(dir / "a.meta.json", "old meta");
  const std::string big(64 * 1024, 'x');
  const FileWrite files[] = {{dir / "a.svg", "small"}, {dir / "a.meta.json", big}, {dir / "new.txt", "n"}};

  rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead,
  // whose text is the cause expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  // Only the soft limit goes down, so the saved one can be restored. At 4096 bytes "small" (5
  // bytes) still fits and the 65536 bytes of `big` do not.
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto written = write_files_atomically(files);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "write " + (dir / "a.meta.json"));
  EXPECT_EQ(written.error().causes, std::vector<std::string>{"File too large; nothing was changed"});
  EXPECT_EQ(get(dir / "a.svg"), "old svg");
  EXPECT_EQ(get(dir / "a.meta.json"), "old meta");
  // new.txt follows the failing file in the set, so it was not even begun and must not appear.
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.svg", "a.meta.json"}));

  // Without the limit the same set goes through whole.
  ASSERT_TRUE(write_files_atomically(files).has_value());
  EXPECT_EQ(get(dir / "a.svg"), "small");
  EXPECT_EQ(get(dir / "a.meta.json"), big);
  EXPECT_EQ(get(dir / "new.txt"), "n");
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.svg", "a.meta.json", "new.txt"}));
}

TEST(AtomicFile, CheckWritableNamesWhatIsWrong) {
  testing::TempDir dir("quor-atomic");
  put(dir / "file", "x");
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::string cause;  // empty: writable
  };
  // The last two cases differ in where the path breaks: the parent of "file/o.svg" exists but is a
  // plain file, while the parent of "file/deeper/o.svg" cannot be looked up at all.
  const Case cases[] = {
      {dir / "ok.svg", ""},
      {dir / "file", ""},
      {"", "the path is empty: give a file name"},
      {dir / "sub", dir / "sub" + " is a folder: remove it or choose another path"},
      {dir / "sub/", dir / "sub/" + " is a folder: remove it or choose another path"},
      {dir / "no/such/o.svg",
       "the folder " + (dir / "no/such") + " does not exist: create it or choose another path"},
      {dir / "file/o.svg", dir / "file" + " is not a folder: choose another path"},
      {dir / "file/deeper/o.svg", "cannot reach the folder " + (dir / "file/deeper") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    const auto checked = check_writable(c.path);
    if (c.cause.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.path;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.path;
    EXPECT_EQ(checked.error().message, "write " + (c.path.empty() ? "\"\"" : c.path));
    EXPECT_EQ(checked.error().causes, std::vector<std::string>{c.cause}) << c.path;
  }
  if (::geteuid() != 0) {  // permissions do not bind the superuser
    ::chmod(dir.path.c_str(), 0555);
    const auto checked = check_writable(dir / "ok.svg");
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().causes.at(0), "cannot create files in the folder " + dir.path.string() +
                                                ": Permission denied: choose another path or make the "
                                                "folder writable");
  }
}

}  // namespace
}  // namespace quor
