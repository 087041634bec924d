#include "kicad_sch/sheets_answer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quor {
namespace {

// Every document is read as a general JSON parser reads it: the same ones are
// valid, and the drawings are the same texts.
TEST(SheetsAnswer, AgreesWithAGeneralJsonParser) {
  const std::vector<std::string> documents = {
      R"({"sheets":{"top":"<svg width=\"1\">\n</svg>"}})",
      R"(  {"sheets" : { "top" : "a" , "top-b":"b" } }  )",
      R"({"sheets":{}})",
      R"({})",
      R"({"version":[1,2.5e3,-0.25,true,false,null,{"a":[]}],"sheets":{"x":""},"more":"z"})",
      R"({"sheets":{"esc":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00"}})",
      "{\"sheets\":{\"utf8\":\"\xc3\xa9\xe2\x82\xac\"}}",
      // Invalid ones.
      R"({"sheets":{"top":"a"})",
      R"({"sheets":{"top":"a"}},)",
      R"({"sheets":{"top":"a\x"}})",
      R"({"sheets":{"top":"\ud83d"}})",
      R"({"sheets":{"top":"\ude00"}})",
      R"({"sheets":{"top":"\u12"}})",
      "{\"sheets\":{\"top\":\"tab\there\"}}",
      R"({"a":01,"sheets":{}})",
      R"({"a":1.,"sheets":{}})",
      R"({"a":-,"sheets":{}})",
      R"({"a":tru,"sheets":{}})",
      R"({"a":[1,],"sheets":{}})",
      R"({"sheets":{},})",
      R"({'sheets':{}})",
      "",
      "   ",
  };
  for (const auto& text : documents) {
    const SheetsAnswer got = read_sheets_answer(text);
    const bool valid = nlohmann::json::accept(text);
    EXPECT_EQ(got.valid, valid) << text << "\n" << got.problem;
    if (!valid) {
      EXPECT_TRUE(got.sheets.empty()) << text;
      continue;
    }
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(got.has_sheets, doc.contains("sheets")) << text;
    if (!doc.contains("sheets")) continue;
    std::map<std::string, std::string> expected;
    for (const auto& [name, svg] : doc["sheets"].items()) expected[name] = svg.get<std::string>();
    EXPECT_EQ(got.sheets, expected) << text;
  }
}

TEST(SheetsAnswer, WhatIsWrongIsSaid) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"<svg/>", "not valid JSON (at byte 0)"},
      {R"({"sheets":{"top":"<svg></svg>")", "not valid JSON (at byte 30)"},
      {R"([1,2])", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {R"({"sheets":[]})", "\"sheets\" is an array, not an object"},
      {R"({"sheets":null})", "\"sheets\" is null, not an object"},
      {R"({"sheets":{"top":1}})", "the drawing of top is a number, not a string"},
      {R"({"sheets":{"top":{"a":1}}})", "the drawing of top is an object, not a string"},
      {R"({"sheets":{"top":"a","top":"b"}})", "sheet top appears twice"},
      {R"({"sheets":{},"sheets":{}})", "\"sheets\" appears twice"},
      {"{\"sheets\":{\"top\":\"\xc3\x28\"}}", "not valid JSON (it is not UTF-8)"},
      {"{\"x\":" + std::string(65, '[') + std::string(65, ']') + ",\"sheets\":{}}", "nested too deeply"},
  };
  for (const auto& c : cases) {
    const SheetsAnswer got = read_sheets_answer(c.text);
    EXPECT_FALSE(got.valid) << c.text;
    EXPECT_EQ(got.problem, c.problem) << c.text;
  }
  // 64 levels are still read.
  const std::string deep = "{\"x\":" + std::string(64, '[') + std::string(64, ']') + ",\"sheets\":{\"t\":\"s\"}}";
  const SheetsAnswer got = read_sheets_answer(deep);
  EXPECT_TRUE(got.valid) << got.problem;
  EXPECT_EQ(got.sheets.at("t"), "s");
}

}  // namespace
}  // namespace quor
