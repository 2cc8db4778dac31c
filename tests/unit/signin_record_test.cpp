// The shared record: checks, text form and the reader of the stored text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net.hpp"

namespace {

using tovra::net::new_shared_record;
using tovra::net::parse_shared_record;
using tovra::net::shared_record_to_json;
using tovra::net::SharedRecord;
using tovra::net::valid_token_chars;

const std::string kToken = "abcdefghijklmnop";  // 16 bytes, the shortest valid token

struct ReadCase {
  const char* name;
  // A std::string and not a C string, since two of the cases carry a NUL byte that would cut a C
  // string short.
  std::string text;
  // No value means the reader must refuse the whole text; no case expects a partly filled record.
  std::optional<SharedRecord> expected;
};

// Builds the expected value with version 1, the only version the reader's cases accept.
SharedRecord record(std::string user, std::string token, std::int64_t at) {
  return SharedRecord{.v = 1, .user_id = std::move(user), .refresh_token = std::move(token), .updated_at = at};
}

class RecordReader : public testing::TestWithParam<ReadCase> {};

TEST_P(RecordReader, ReadsOnlyValidRecords) {
  const ReadCase& c = GetParam();
  // Compares the optionals as a whole, so a refused text and a record with wrong contents both
  // fail here. The text is printed because the case name alone does not show the input.
  EXPECT_EQ(parse_shared_record(c.text), c.expected) << c.text;
}

// A record is either an object or an array in the order version, user, token, time. Without a
// time, updated_at is 0: the array of 3 gives 0, the array of 4 gives 7. Unknown keys are skipped
// with whatever they nest, and a version or user_id inside them does not count, but a known key
// given twice is refused even with equal values. Numbers must be whole, so 1.0 is no version. The
// length limits apply after escapes are decoded: \/ counts as one byte and brings that token to
// 16.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordReader,
    testing::Values(
        ReadCase{"full", R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":42})",
                 record("u-1", kToken, 42)},
        ReadCase{"keys_in_any_order_and_blanks",
                 " \t\r\n{ \"updated_at\" : -5, \"refresh_token\":\"abcdefghijklmnop\", "
                 "\"user_id\":\"U_9\", \"v\":1 }\n ",
                 record("U_9", kToken, -5)},
        ReadCase{"missing_updated_at", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})",
                 record("u", kToken, 0)},
        ReadCase{"escapes_decoded", R"({"v":1,"user_id":"\u0075","refresh_token":"abcdefghijklmno\/"})",
                 record("u", "abcdefghijklmno/", 0)},
        ReadCase{"version_2", R"({"v":2,"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"version_256", R"({"v":256,"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"version_text", R"({"v":"1","user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"version_float", R"({"v":1.0,"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"missing_version", R"({"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"missing_token", R"({"v":1,"user_id":"u"})", std::nullopt},
        ReadCase{"user_id_64_bytes", R"({"v":1,"user_id":")" + std::string(64, 'a') + R"(","refresh_token":")" +
                                         kToken + R"("})",
                 record(std::string(64, 'a'), kToken, 0)},
        ReadCase{"user_id_65_bytes", R"({"v":1,"user_id":")" + std::string(65, 'a') + R"(","refresh_token":")" +
                                         kToken + R"("})",
                 std::nullopt},
        ReadCase{"user_id_empty", R"({"v":1,"user_id":"","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"user_id_with_dot", R"({"v":1,"user_id":"u.1","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"token_15_bytes", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmno"})", std::nullopt},
        ReadCase{"token_with_space", R"({"v":1,"user_id":"u","refresh_token":"abcdefgh ijklmnop"})", std::nullopt},
        ReadCase{"token_with_percent", R"({"v":1,"user_id":"u","refresh_token":"abcdefgh%ijklmnop"})", std::nullopt},
        ReadCase{"updated_at_beyond_i64",
                 R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop","updated_at":9223372036854775808})",
                 std::nullopt},
        ReadCase{"updated_at_float", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop","updated_at":1.5})",
                 std::nullopt},
        ReadCase{"duplicate_key", R"({"v":1,"user_id":"u","user_id":"w","refresh_token":"abcdefghijklmnop"})",
                 std::nullopt},
        ReadCase{"duplicate_version", R"({"v":1,"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})",
                 std::nullopt},
        ReadCase{"extra_keys_with_nested_values",
                 R"({"x":{"v":2,"a":[1,{"user_id":"z"}]},"v":1,"y":[[],{}],"user_id":"u",)"
                 R"("refresh_token":"abcdefghijklmnop","z":null,"w":"t"})",
                 record("u", kToken, 0)},
        ReadCase{"case_sensitive_keys", R"({"V":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"array_of_3", R"([1,"u","abcdefghijklmnop"])", record("u", kToken, 0)},
        ReadCase{"array_of_4", R"([1,"u","abcdefghijklmnop",7])", record("u", kToken, 7)},
        ReadCase{"array_of_2", R"([1,"u"])", std::nullopt},
        ReadCase{"array_of_5", R"([1,"u","abcdefghijklmnop",7,8])", std::nullopt},
        ReadCase{"array_with_nested_value", R"([1,"u","abcdefghijklmnop",[7]])", std::nullopt},
        ReadCase{"not_json", "v=1;user_id=u", std::nullopt},
        ReadCase{"empty", "", std::nullopt},
        ReadCase{"scalar", "\"abcdefghijklmnop\"", std::nullopt},
        ReadCase{"trailing_text", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"}x)", std::nullopt},
        ReadCase{"second_value", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"} {})", std::nullopt},
        ReadCase{"unclosed", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop")", std::nullopt},
        // Only JSON's white space may surround the record.
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF" R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})",
                 std::nullopt},
        ReadCase{"byte_order_mark_after_blank",
                 " \xEF\xBB\xBF" R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})", std::nullopt},
        ReadCase{"vertical_tab_before", "\v" R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})",
                 std::nullopt},
        ReadCase{"no_break_space_after", R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})" "\xC2\xA0",
                 std::nullopt},
        // A NUL byte is text, but no JSON: in a string, or after the record.
        ReadCase{"nul_in_a_string",
                 std::string(R"({"v":1,"user_id":"u)") + '\0' + R"(","refresh_token":"abcdefghijklmnop"})",
                 std::nullopt},
        ReadCase{"nul_after_the_record",
                 std::string(R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop"})") + std::string(1, '\0'),
                 std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(SharedRecordText, IsCompactWithFixedKeyOrder) {
  // The comparison is by exact text, so a blank, another key order or a left-out field would fail,
  // which a comparison of parsed JSON would not notice. A negative time is written as it is.
  EXPECT_EQ(shared_record_to_json(record("u-1", kToken, -3)),
            R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":-3})");
}

TEST(SharedRecordText, RoundTripsThroughTheReader) {
  // The token holds every punctuation mark of the token alphabet, and the user holds both an
  // underscore and a hyphen, so a character that the writer or the reader treated differently
  // would break the round trip.
  auto made = new_shared_record("user_A-9", "A+b-c.d/e=f_g~h0123456789");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->v, 1);
  // The caller passes no time; new_shared_record fills it in by itself.
  EXPECT_GT(made->updated_at, 0);
  // Both sides are optionals, so a text that the reader refused would compare unequal instead of
  // being dereferenced.
  EXPECT_EQ(parse_shared_record(shared_record_to_json(*made)), made);
}

TEST(NewSharedRecord, ChecksBothTextsWithoutTrimming) {
  struct Case {
    std::string user_id, token;
    bool valid;
  };
  // The first row sits on both upper limits, 64 bytes of user and 4096 of token, and the others
  // break one rule each. A blank or line end at the edge makes the text invalid and is not
  // removed, so a caller has to strip a token it read from a line. The last user is short enough
  // but has a letter outside ASCII.
  const Case cases[] = {
      {std::string(64, 'u'), std::string(4096, 't'), true},
      {std::string(64, 'u'), std::string(4097, 't'), false},
      {"u", std::string(15, 't'), false},
      {std::string(65, 'u'), kToken, false},
      {"", kToken, false},
      {" u", kToken, false},
      {"u", kToken + " ", false},
      {"u", kToken + "\n", false},
      {"u\xc3\xa9", kToken, false},
  };
  for (const auto& c : cases) {
    // The failure message gives lengths, not texts, because a token here can be 4097 bytes long.
    EXPECT_EQ(new_shared_record(c.user_id, c.token).has_value(), c.valid)
        << c.user_id.size() << " / " << c.token.size();
  }
}

TEST(ValidTokenChars, AcceptsExactlyTheTokenAlphabet) {
  // Only the characters are judged here, so the empty text passes. The minimum of 16 bytes is
  // enforced where records are made and read.
  EXPECT_TRUE(valid_token_chars(""));
  EXPECT_TRUE(valid_token_chars("azAZ09+-./=_~"));
  // Each refused character follows two valid ones, so a check that stopped after the first
  // character would fail. The string lives for the whole loop because the range binds to it
  // directly.
  for (char c : std::string(" %!\"#$&'()*,:;<>?@[\\]^`{|}\t\x7f")) {
    // Printed as a number, since the tab and the delete character would be invisible in the
    // message.
    EXPECT_FALSE(valid_token_chars(std::string("ab") + c)) << static_cast<int>(c);
  }
  EXPECT_FALSE(valid_token_chars("\xc3\xa9"));
  // The explicit length keeps the NUL and the b. Built from the bare literal, the string would end
  // after "a" and be valid.
  EXPECT_FALSE(valid_token_chars(std::string("a\0b", 3)));
}

}  // namespace
