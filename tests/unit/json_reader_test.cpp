/*
 * Tests read_json from three sides: the value it builds from strict JSON, the error it gives for
 * anything else, and its behaviour on very deep, long or key-rich input. Accepted values are
 * mostly compared after being dumped, which makes key order and number form visible. Refusals are
 * told apart as syntax or too_deep, so a text that breaks the nesting limit must not be reported
 * as malformed.
 */
#include "webshell/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace webshell {
namespace {

using Json = nlohmann::ordered_json;

struct Good {
  std::string text;
  std::string dumped;  // the value written back compactly
};

TEST(JsonReader, ReadsWhatStrictJsonAllows) {
  // The dump shows how each number was stored: "-0" loses its sign because it is kept as an
  // integer, and 18446744073709551615 is the largest unsigned 64-bit value, so one more turns into
  // a double.
  const Good cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"\t\r\n0\n", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // past 64 bits: a double
      {"-9223372036854775808", "-9223372036854775808"},
      {"-1.5e2", "-150.0"},
      {"1E-2", "0.01"},
      {"1e-400", "0.0"},  // below a double's least value: zero
      {"true", "true"},
      {"[false,null,\"\"]", "[false,null,\"\"]"},
      {R"("a\"\\\/\b\f\n\r\tz")", R"("a\"\\/\b\f\n\r\tz")"},
      {R"("\u00e9\u0634\ud83d\ude00")", "\"\xC3\xA9\xD8\xB4\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // key order is kept
      {R"({"k":1,"j":2,"k":3})", R"({"k":3,"j":2})"},  // a duplicate keeps its place and its last value
      {R"({"a":{"b":[1,{"c":[]}]}})", R"({"a":{"b":[1,{"c":[]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = read_json(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->dump(), c.dumped);
  }
}

TEST(JsonReader, KeepsTheNumberKinds) {
  // is_number_integer is also true for unsigned values, so 5 is tested with the narrower question.
  // 5.0 stays a float although it is whole.
  EXPECT_TRUE(read_json("5")->is_number_unsigned());
  EXPECT_TRUE(read_json("-5")->is_number_integer());
  EXPECT_TRUE(read_json("5.0")->is_number_float());
}

TEST(JsonReader, RefusesWhatIsNotStrictJson) {
  // The explicit length of 5 keeps the zero byte inside the last text. Built from the bare literal
  // it would end after the "a" and be refused merely as an unclosed string.
  const std::string cases[] = {
      "", " ", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "[1 2]", "01", "1.",
      ".5", "+1", "1e", "-", "--1", "0x10", "NaN", "Infinity", "tru", "nul", "[true false]", "\"abc",
      "\"a\nb\"", "\"\t\"", R"("\x41")", R"("\u12")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      "'a'", "[1]x", "{} {}", "1e400", "-1e400",  // beyond a double
       "\xEF\xBB\xBF{}",                       // a byte-order mark
      "\"\xC3\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",  // cut, overlong, surrogate
      "\"\xF4\x90\x80\x80\"", "\"\xFF\"", std::string("\"a\0b\"", 5),
  };
  for (const auto& text : cases) {
    // PrintToString escapes the raw control and non-UTF-8 bytes, so that the trace of a failure
    // stays readable.
    SCOPED_TRACE(testing::PrintToString(text));
    auto value = read_json(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), JsonError::syntax);
  }
}

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(JsonReader, StopsAtTheNestingLimit) {
  EXPECT_TRUE(read_json(nested(kMaxJsonDepth, '[', ']')).has_value());
  EXPECT_EQ(read_json(nested(kMaxJsonDepth + 1, '[', ']')).error(), JsonError::too_deep);
  std::string objects;
  // Objects and arrays share one limit: a plain 0 inside kMaxJsonDepth objects fits, but [0] there
  // is one level too many.
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(read_json(objects + "0" + std::string(kMaxJsonDepth, '}')).has_value());
  EXPECT_EQ(read_json(objects + "[0]" + std::string(kMaxJsonDepth, '}')).error(), JsonError::too_deep);
  // Far past the limit, unclosed: refused at once, with no recursion to run out of.
  EXPECT_EQ(read_json(std::string(10'000'000, '[')).error(), JsonError::too_deep);
  // Siblings do not add up.
  std::string wide = "[" + nested(kMaxJsonDepth - 1, '[', ']');
  // With the outer bracket each of the 1001 siblings just reaches the limit, so the depth has to
  // be given back at every closing bracket.
  for (int i = 0; i < 1000; ++i) wide += "," + nested(kMaxJsonDepth - 1, '[', ']');
  EXPECT_TRUE(read_json(wide + "]").has_value());
  // The second argument replaces the default limit: three levels against an allowed two.
  EXPECT_EQ(read_json(nested(3, '[', ']'), 2).error(), JsonError::too_deep);
}

TEST(JsonReader, ReadsLongStringsWhole) {
  // Lengths around the eight-byte steps of the plain-run scan, with a special
  // character at every place of the last step.
  for (std::size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 1000003}) {
    std::string plain(length, 'A');
    EXPECT_EQ(read_json("\"" + plain + "\"")->get_ref<const std::string&>(), plain);
    // Tries the last eight places, or every place when the text is shorter. The length 1000003
    // leaves 3 characters after the last full step of eight.
    for (std::size_t at = length >= 8 ? length - 8 : 0; at < length; ++at) {
      std::string with_quote = plain;
      with_quote[at] = '"';
      // A bare quote ends the string early, and the text left behind it makes the input invalid.
      EXPECT_FALSE(read_json("\"" + with_quote + "\"").has_value()) << length << " " << at;
      // The escape takes two characters in the text but one in the value, so the decoded length
      // stays the same.
      std::string with_escape = plain.substr(0, at) + "\\n" + plain.substr(at + 1);
      std::string expected = plain;
      expected[at] = '\n';
      EXPECT_EQ(read_json("\"" + with_escape + "\"")->get_ref<const std::string&>(), expected);
    }
  }
}

TEST(JsonReader, ManyKeysCostASortNotASearchEach) {
  std::string text = "{";
  // Each key from 0 to 99999 comes twice, the second time with a value 100000 higher. Key "0"
  // therefore ends as 100000 and "99999" as 199999, in 100000 entries. Searching all earlier keys
  // for each new one would take about ten billion comparisons.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i % 100000) + "\":" + std::to_string(i);
  auto value = read_json(text + "}");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 100000u);
  EXPECT_EQ(value->begin().key(), "0");
  EXPECT_EQ((*value)["0"], 100000);
  EXPECT_EQ((*value)["99999"], 199999);
}

}  // namespace
}  // namespace webshell
