/*
 * Checks the gzip helpers against each other and against zlib itself: which Accept-Encoding values
 * count as consent, that compressed text comes back unchanged, and that bounded decompression
 * tells success, excess and damage apart. The last test measures the process's peak memory to show
 * that the bound holds while inflating, not just in the result.
 */
#include "util/gzip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include "tests/support/gzip_bomb.h"

#include <algorithm>
#include <string>

namespace quor {
namespace {

TEST(AcceptsGzip, Cases) {
  struct Case {
    const char* header;
    bool accepted;
  };
  // "gzip;q=0.001" is a small but real preference, and "gzip;q=0, *" is accepted through its
  // second item; "gzipped" shows that the whole name is compared and not a prefix.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"*", true},
      {"br, deflate", false},
      {"identity", false},
      {"br, gzip;q=0.5", true},
      {" gzip ; q=1 ", true},
      {"gzip;q=0", false},
      {"gzip;Q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, *", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.accepted) << c.header;
}

TEST(GzipCompress, RoundTrip) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<path d='M" + std::to_string(i) + " 0'/>";
  const std::string packed = gzip_compress(text);
  ASSERT_FALSE(packed.empty());
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_LT(packed.size(), text.size() / 4);

  // Inflated with zlib directly, so that an error shared by gzip_compress and gunzip_bounded could
  // not hide.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The 16 spare bytes let an output that is too long show up in the comparison.
  std::string out(text.size() + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(out, text);
}

TEST(GunzipBounded, Cases) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "(wire (pts (xy " + std::to_string(i) + " 0)))\n";
  const std::string packed = gzip_compress(text);
  const std::string other = gzip_compress("second member");
  struct Case {
    const char* name;
    std::string input;
    std::size_t bound;
    GunzipStatus status;
    std::string output;
  };
  // The bounds are exact: "second member" has 13 characters, hence text.size() + 13, and one byte
  // less than the text is already too large. The check sum case overwrites the first four of the
  // eight trailer bytes and leaves the length after them intact.
  const Case cases[] = {
      {"one member", packed, text.size(), GunzipStatus::kOk, text},
      {"two members", packed + other, text.size() + 13, GunzipStatus::kOk, text + "second member"},
      {"one byte over the bound", packed, text.size() - 1, GunzipStatus::kTooLarge, ""},
      {"empty text", gzip_compress(""), 0, GunzipStatus::kOk, ""},
      {"no input", "", 100, GunzipStatus::kCorrupt, ""},
      {"not gzip", text, text.size(), GunzipStatus::kCorrupt, ""},
      {"cut short", packed.substr(0, packed.size() / 2), text.size(), GunzipStatus::kCorrupt, ""},
      {"trailing bytes", packed + "xyz", text.size(), GunzipStatus::kCorrupt, ""},
      {"damaged check sum", packed.substr(0, packed.size() - 8) + "\x01\x02\x03\x04" + packed.substr(packed.size() - 4),
       text.size(), GunzipStatus::kCorrupt, ""},
  };
  for (const auto& c : cases) {
    // Starts non-empty, so a failing call that did not clear its output would be noticed.
    std::string out = "left over";
    EXPECT_EQ(gunzip_bounded(c.input, c.bound, out), c.status) << c.name;
    EXPECT_EQ(out, c.output) << c.name;
  }
}

// A kilobyte-sized body that inflates to a gigabyte stops at the bound
// without taking more memory than the bound.
TEST(GunzipBounded, BombStopsAtTheBound) {
  const std::string bomb = testing::gzip_of_zeros(std::size_t{1} << 30);
  // 2u << 20 is 2 MiB, against the 1 GiB that the data inflates to.
  ASSERT_LT(bomb.size(), 2u << 20);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::string out;
  EXPECT_EQ(gunzip_bounded(bomb, 1 << 20, out), GunzipStatus::kTooLarge);
  EXPECT_TRUE(out.empty());
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux reports ru_maxrss in KiB, so the allowance is 32 MiB: well above the 1 MiB bound and the
  // work buffers, far below the full gigabyte. The value is a peak and never falls, so memory
  // freed before the second reading still counts.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
}

}  // namespace
}  // namespace quor
