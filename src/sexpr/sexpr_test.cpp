#include "sexpr/sexpr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

struct BlockCase {
  const char* name;
  std::string text;
  const char* tag;
  std::vector<std::string> blocks;
};

TEST(FindBlocks, Cases) {
  const std::vector<BlockCase> cases = {
      {"no head", "(kicad_sch (version 1))", "wire", {}},
      {"tag then paren", "(wire(pts (xy 1 2)))", "wire", {"(wire(pts (xy 1 2)))"}},
      {"tab", "(pin\t1)", "pin", {"(pin\t1)"}},
      {"line feed", "(pin\n1)", "pin", {"(pin\n1)"}},
      {"form feed", "(pin\f1)", "pin", {"(pin\f1)"}},
      {"carriage return", "(pin\r1)", "pin", {"(pin\r1)"}},
      {"vertical tab", "(pin\v1)", "pin", {}},
      {"longer word", "(pin_names (offset 0)) (pin_numbers hide) (pins 2)", "pin", {}},
      {"head at the very end", "(a) (pin", "pin", {}},
      {"siblings in order", "(s (pin 1) x (pin 2))", "pin", {"(pin 1)", "(pin 2)"}},
      {"nested same tag not reported", "(pin (pin 1) (b))", "pin", {"(pin (pin 1) (b))"}},
      {"unterminated head then later blocks", "(pin (pin 1) (pin 2)", "pin", {"(", "(pin 1)", "(pin 2)"}},
      {"several unterminated heads", "(pin (pin 1) (pin (pin 2) x", "pin", {"(", "(pin 1)", "(", "(pin 2)"}},
      {"only unterminated heads", "(pin (pin (pin ", "pin", {"(", "(", "("}},
      {"closing paren inside a quoted value ends the block",
       "(property \"a)b\" (at 1 2)) (x)",
       "property",
       {"(property \"a)"}},
      {"opening paren inside a quoted value keeps it open",
       "(s (property \"a(b\" (at 1 2)) (x)) (y)",
       "property",
       {"(property \"a(b\" (at 1 2)) (x))"}},
      {"stray closers before the head", ")) (wire (pts)) )", "wire", {"(wire (pts))"}},
  };
  for (const auto& c : cases) {
    const auto blocks = find_blocks(c.text, c.tag);
    std::vector<std::string> got(blocks.begin(), blocks.end());
    EXPECT_EQ(got, c.blocks) << c.name;
    for (const auto b : blocks) {
      // Views into the text, not copies.
      EXPECT_GE(b.data(), c.text.data()) << c.name;
      EXPECT_LE(b.data() + b.size(), c.text.data() + c.text.size()) << c.name;
    }
  }
}

TEST(FindBlocks, UnterminatedViewIsTheOpeningParenthesisInPlace) {
  const std::string text = "xx (wire (pts) (wire (pts (xy 1 2)))";
  const auto blocks = find_blocks(text, "wire");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].data(), text.data() + 3);
  EXPECT_EQ(blocks[0], "(");
  EXPECT_EQ(blocks[1], "(wire (pts (xy 1 2)))");
}

TEST(FindBlocks, ManyUnterminatedHeadsStayLinear) {
  // Ten MiB of heads that never close, with a complete block at the end.
  std::string text;
  const std::string unit = "(pin (";
  while (text.size() < (10u << 20)) text += unit;
  const std::size_t heads = text.size() / unit.size();
  text += "(pin 7)";
  const auto blocks = find_blocks(text, "pin");
  ASSERT_EQ(blocks.size(), heads + 1);
  EXPECT_EQ(blocks.front(), "(");
  EXPECT_EQ(blocks.back(), "(pin 7)");
}

TEST(FindText, AgreesWithPlainSearchAcrossWindowEdges) {
  std::string text(20000, 'a');
  for (const std::size_t at : {0u, 4093u, 4095u, 4096u, 8190u, 12285u, 19997u}) text.replace(at, 3, "xyz");
  const std::string long_needle = std::string(5000, 'b') + "c";
  std::string with_long = std::string(7000, 'b') + "c" + std::string(9000, 'b') + "c";
  struct Case {
    const std::string* text;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {&text, "xyz"},
      {&text, "ax"},
      {&text, "zq"},
      {&text, "z"},
      {&with_long, long_needle},
      {&with_long, long_needle + "b"},
  };
  for (const auto& c : cases) {
    const std::string_view t = *c.text;
    for (std::size_t pos = 0; pos <= t.size() + 1; pos += (pos % 4096 < 8 || pos % 4096 > 4088) ? 1 : 97) {
      ASSERT_EQ(find_text(t, c.needle, pos), t.find(c.needle, pos))
          << c.needle.substr(0, 8) << " from " << pos;
    }
  }
}

TEST(ChildBlocks, Cases) {
  struct Case {
    std::string block;
    std::vector<std::string> children;
  };
  const std::vector<Case> cases = {
      {"(a (b 1) (c (b 2)) (b\n3))", {"(b 1)", "(b\n3)"}},
      {"(a (bb 1) (b_c 2) (b(x)))", {"(b(x))"}},
      {"(a (c \"(b 1)\") (b \")\"))", {"(b \")\")"}},
      {"(a (b 1)) (b 2)", {"(b 1)"}},
      {"(a (b 1) (b 2", {"(b 1)", "(b 2"}},
      {"(a (b \"open) (b 2)", {"(b \"open) (b 2)"}},
  };
  for (const auto& c : cases) {
    const auto got = child_blocks(c.block, "b");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.children) << c.block;
  }
}

TEST(Children, Cases) {
  struct Case {
    std::string block;
    std::vector<std::string> children;  // all("b")
    std::string text;                   // text("b")
  };
  const std::vector<Case> cases = {
      {"(a (b \"1\") (c (b 2)) (b\n3))", {"(b \"1\")", "(b\n3)"}, "1"},
      {"(a (bb 1) (b_c 2) (b(x)))", {"(b(x))"}, ""},
      {"(a (c \"(b 1)\") (b \")\"))", {"(b \")\")"}, ")"},
      {"(a (b)) (b 2)", {"(b)"}, ""},  // a bare head counts, nothing after the block does
      {"(a (b \"x\\\"y\") (b 2", {"(b \"x\\\"y\")"}, "x\"y"},  // an unclosed child is not listed
      {"(a (b \"open) (b 2)", {}, ""},
  };
  for (const auto& c : cases) {
    const Children kids(c.block);
    const auto got = kids.all("b");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.children) << c.block;
    EXPECT_EQ(kids.text("b"), c.text) << c.block;
    EXPECT_EQ(kids.has("b"), !c.children.empty()) << c.block;
  }
}

TEST(KicadUnescape, Cases) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain 10k", "plain 10k"},
      {R"(Conn 0.1\" 2x5)", "Conn 0.1\" 2x5"},
      {R"(C:\\lib\\x)", "C:\\lib\\x"},
      {R"(a\nb\tc\rd)", "a\nb\tc\rd"},
      {R"(\a\b\f\v)", "\a\b\f\v"},
      {R"(\x41\x4a\x7)", "AJ\x07"},
      {R"(\101\60\0)", std::string("A0\0", 3)},
      {R"(\xg \q \')", "xg q '"},
      {"trailing \\", "trailing \\"},
      {"\xCE\xA9 \\\"", "\xCE\xA9 \""},
  };
  for (const auto& c : cases) EXPECT_EQ(kicad_unescape(c.raw), c.text) << c.raw;
}

TEST(ClosingQuote, EscapedQuotesAndBackslashes) {
  EXPECT_EQ(closing_quote(R"("abc" x)", 0), 4u);
  EXPECT_EQ(closing_quote(R"("a\"b" x)", 0), 5u);
  EXPECT_EQ(closing_quote(R"("a\\" x)", 0), 4u);
  EXPECT_EQ(closing_quote(R"("a\")", 0), std::string_view::npos);
  EXPECT_EQ(closing_quote(R"(x "" y)", 2), 3u);
}

}  // namespace
}  // namespace quor
