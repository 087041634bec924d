#include "util/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quor {
namespace {

TEST(AcceptsGzip, Cases) {
  struct Case {
    const char* header;
    bool accepted;
  };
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

  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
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

}  // namespace
}  // namespace quor
