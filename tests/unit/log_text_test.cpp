/*
 * Checks that loggable turns any text into a single printable line, escaping control characters,
 * line breaks and invalid UTF-8, and shortens it to a limit.
 */
#include "webshell/log_text.hpp"

#include <gtest/gtest.h>

namespace webshell {
namespace {

TEST(LogText, WritesPageTextAsOneSafeLine) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"tts_speak", "tts_speak"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\x1b[2J", "x\\e[2J"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"\xC3\xA9\xD8\xB4", "\xC3\xA9\xD8\xB4"},                  // é and ش stay
      {"nel\xC2\x85 ls\xE2\x80\xA8", "nel\\u{0085} ls\\u{2028}"},  // line breaks outside ASCII
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},                          // not UTF-8
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                       // a surrogate's encoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loggable(c.text), c.logged);
  }
}

TEST(LogText, CutsLongText) {
  EXPECT_EQ(loggable(std::string(200, 'y'), 10), "yyyyyyyyyy...");
  EXPECT_EQ(loggable(std::string(10, 'y'), 10), "yyyyyyyyyy");
  // The limit counts written characters: each newline becomes two, so a limit of 4 has room for
  // two of them. The dots come on top of the limit, and text that exactly fits gets none.
  EXPECT_EQ(loggable("\n\n\n\n\n\n", 4), "\\n\\n...");
  EXPECT_LE(loggable(std::string(100000, '\x1b')).size(), kMaxLoggedChars + 5);
}

}  // namespace
}  // namespace webshell
