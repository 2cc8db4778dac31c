/*
 * Checks how `literal` turns text into a double-quoted JavaScript string and how the init scripts
 * put such strings in front of the bridge script. A table pins the exact output, another test
 * compares ordinary values with their JSON form, and a third lets node evaluate the literals, so
 * the escapes are also judged by a real engine. The script tests compare whole texts, which fixes
 * the order of the parts as well as their content.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_script.hpp"
#include "src/main/literal.hpp"
#include "tovra/build_settings.hpp"
#include "webshell/address.hpp"

namespace tovra {
namespace {

using namespace std::string_literals;

// `text` and `expected` are std::string rather than C strings, so a case can hold a NUL byte in
// the middle of its text.
struct LiteralCase {
  const char* name;
  std::string text;
  std::string expected;
};

class LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, WritesTheDoubleQuotedForm) { EXPECT_EQ(literal(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LiteralTest,
    ::testing::Values(
        LiteralCase{"empty", "", R"("")"},
        LiteralCase{"plain", "fa", R"("fa")"},
        LiteralCase{"quote", R"(say "hi")", R"("say \"hi\"")"},
        LiteralCase{"single_quote_kept", "it's", R"("it's")"},
        LiteralCase{"backslash", R"(a\b)", R"("a\\b")"},
        LiteralCase{"short_escapes", "\t\r\n", R"("\t\r\n")"},
        LiteralCase{"nul", "a\0b"s, R"("a\0b")"},
        LiteralCase{"nul_before_digit_takes_long_form", "\0" "1"s, R"("\u{0}1")"},
        LiteralCase{"control_char", "\x01", R"("\u{1}")"},
        LiteralCase{"delete_char", "\x7f", R"("\u{7f}")"},
        LiteralCase{"c1_control", "\u0085", R"("\u{85}")"},
        LiteralCase{"combining_acute", "e\u0301", "\"e\\u{301}\""},
        LiteralCase{"persian_letters_kept", "\u062F\u0627\u0646\u0634", "\"\u062F\u0627\u0646\u0634\""},
        LiteralCase{"persian_kasra_is_a_mark", "\u0634\u0650", "\"\u0634\\u{650}\""},
        LiteralCase{"no_break_space", "a\u00A0b", R"("a\u{a0}b")"},
        LiteralCase{"line_separator", "\u2028", R"("\u{2028}")"},
        LiteralCase{"zero_width_space_is_format", "\u200B", R"("\u{200b}")"},
        LiteralCase{"private_use", "\uE000", R"("\u{e000}")"},
        LiteralCase{"emoji_kept", "\U0001F600", "\"\U0001F600\""},
        LiteralCase{"not_utf8_is_replacement", "a\xff", R"("a\u{fffd}")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiteralTest, OrdinaryValuesEqualTheirJsonString) {
  for (std::string text : {std::string(build::panel_address), "https://app.tovra.ir/app/x?a=1&b=%20#f"s, "fa"s, ""s})
    EXPECT_EQ(literal(text), nlohmann::json(text).dump()) << text;
}

// A JavaScript engine must read every literal back as the same text, also in
// strict code. The texts go to node as JSON, which it reads independently.
TEST(LiteralTest, NodeReadsTheLiteralsBackInStrictCode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> texts{
      "", "plain", "\"q\" \\ /", "\t\r\n", "\0"s, "\0" "7"s, "a\0\0" "0b"s, "\x01\x1f\x7f",
      "e\u0301", "\u062F\u0627\u0646\u0634\u0650 \u0645\u0648\u0627\u062F", "\u00A0\u2028\u2029\u200B",
      "\U0001F600\U000E0001", "${x}`'", "</script>"};
  // Each entry pairs the original text with its literal, so the script needs no second list that
  // must be kept in step.
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& text : texts) cases.push_back({{"text", text}, {"literal", literal(text)}});

  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a constant.
  char dir[] = "/tmp/tovra-literal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/check.js";
  // An indirect eval does not inherit the strictness of the script around it, so the directive is
  // repeated inside the evaluated text. The value of that text is its last expression, the literal
  // itself. The stream is a temporary and closes at the end of this statement, so the file is
  // complete before node starts.
  std::ofstream(script) << "'use strict';\n"
                        << "const cases = " << cases.dump() << ";\n"
                        << "let bad = 0;\n"
                        << "for (const c of cases) {\n"
                        << "  const back = (0, eval)(\"'use strict'; \" + c.literal);\n"
                        << "  if (back !== c.text) { bad++; console.error('mismatch', JSON.stringify(c)); }\n"
                        << "}\n"
                        << "process.exit(bad ? 1 : 0);\n";
  int status = std::system(("node " + script).c_str());
  // The script has to go first, since rmdir removes a directory only when it is empty.
  std::remove(script.c_str());
  ::rmdir(dir);
  EXPECT_EQ(status, 0);
}

TEST(InitScriptTest, MainScriptIsTheStartValuesThenTheBridge) {
  std::string script = main_init_script("https://app.tovra.ir/a?b=\"c\"", "fa");
  std::string head = "window.__VX_PANEL_URL=\"https://app.tovra.ir/a?b=\\\"c\\\"\";\nwindow.__VX_BOOT_LANG=\"fa\";\n";
  EXPECT_EQ(script, head + std::string(bridge_script()));
  EXPECT_TRUE(main_init_script("x", "").starts_with("window.__VX_PANEL_URL=\"x\";\nwindow.__VX_BOOT_LANG=\"\";\n"));
}

TEST(InitScriptTest, OpenedWindowScriptHasTheNormalPanelAddressAndNoBootLanguage) {
  // The expected script uses the address as the parser writes it, which may differ from the
  // spelling in the build setting.
  auto normal = webshell::parse_address(build::panel_address);
  ASSERT_TRUE(normal);
  auto script = opened_window_init_script();
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(*script, "window.__VX_PANEL_URL=" + nlohmann::json(normal->text).dump() + ";\n" +
                         std::string(bridge_script()));
}

}  // namespace
}  // namespace tovra
