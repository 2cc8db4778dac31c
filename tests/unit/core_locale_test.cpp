/*
 * Checks how the process environment decides the displayed panel name and the two-byte boot
 * language, along with the helpers that recognise a Persian locale and trim Unicode white space.
 * The environment tests share one fixture: a case first clears the locale variables, then sets its
 * own, then calls the function, so the settings of the machine do not leak in. The name and the
 * boot language follow different rules for the same variables, so their tables must not be merged.
 */
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "src/main/locale.hpp"

namespace tovra {
namespace {

// Spelled as code points so that the kasra, U+0650, stays visible in the source; it is a combining
// mark and easily lost in editing.
const std::string kPersian = "\u062F\u0627\u0646\u0634\u0650\u0020\u0645\u0648\u0627\u062F";
const std::string kEnglish = "Material Science";

using Env = std::map<std::string, std::string>;

// Runs each case on exactly the locale variables it names.
class LocaleEnv : public ::testing::Test {
 protected:
  // Clearing comes before setting, because a variable left over from an earlier case could decide
  // the result. A variable set to "" differs from one that is absent, and both can be expressed:
  // leave the name out of the map, or map it to "".
  static void apply(const Env& env) {
    for (auto name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Leaves the four variables unset; the values from before the test are not put back.
  void TearDown() override { apply({}); }
};

TEST(PersianNameTest, IsTheTenCodePointsInUtf8) {
  ASSERT_EQ(kPersian.size(), 19u);
  EXPECT_EQ(kPersian, "\xD8\xAF\xD8\xA7\xD9\x86\xD8\xB4\xD9\x90\x20\xD9\x85\xD9\x88\xD8\xA7\xD8\xAF");
}

struct PersianCase {
  std::string value;
  bool persian;
};

class IsPersianTest : public ::testing::TestWithParam<PersianCase> {};

TEST_P(IsPersianTest, LanguagePartLowerCasedMustBeAPersianCode) {
  EXPECT_EQ(is_persian_locale(GetParam().value), GetParam().persian) << GetParam().value;
}

// The value is trimmed, cut at the first separator and compared as a whole, without regard to
// case. So "Fa_IR" gives "fa" and matches, "far_IR" gives "far" and does not, and "_fa" gives an
// empty part.
INSTANTIATE_TEST_SUITE_P(Cases, IsPersianTest,
                         ::testing::Values(PersianCase{"fa", true}, PersianCase{"fa_IR.UTF-8", true},
                                           PersianCase{"FA", true}, PersianCase{"Fa_IR", true},
                                           PersianCase{"fas_IR", true}, PersianCase{"per", true},
                                           PersianCase{"pes.UTF-8", true}, PersianCase{"prs@latin", true},
                                           PersianCase{"fa-IR", true}, PersianCase{" \t fa_IR \n", true},
                                           PersianCase{"\u00A0\u3000fa\u2029", true},
                                           PersianCase{"far_IR", false}, PersianCase{"f", false},
                                           PersianCase{"", false}, PersianCase{"   ", false},
                                           PersianCase{"_fa", false}, PersianCase{"en_US.UTF-8", false},
                                           PersianCase{"fa\u200B", false},  // zero-width space is no white space
                                           PersianCase{"f a", false}, PersianCase{"persian", false}));

struct NameCase {
  const char* name;
  Env env;
  std::string expected;
};

// Joins the environment fixture with the parameter interface, so TearDown clears the variables
// after each case too.
class PanelNameTest : public LocaleEnv, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PanelNameTest, ChosenFromTheLocale) {
  apply(GetParam().env);
  EXPECT_EQ(panel_display_name(), GetParam().expected);
}

// The base locale is the first of LC_ALL, LC_MESSAGES and LANG that is valid UTF-8 and not blank.
// LANGUAGE counts only if there is such a base and it is not C or POSIX, and then its first
// non-blank element wins: "::  fa :en" skips two empty elements, trims the third to "fa" and
// yields the Persian name, even with LANG set to en_US. If LANGUAGE has no usable element, the
// base decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanelNameTest,
    ::testing::Values(
        NameCase{"nothing_set", {}, kEnglish},
        NameCase{"lang_fa_IR", {{"LANG", "fa_IR.UTF-8"}}, kPersian},
        NameCase{"lang_FA", {{"LANG", "FA"}}, kPersian},
        NameCase{"lang_Fa_IR", {{"LANG", "Fa_IR"}}, kPersian},
        NameCase{"lang_fas_IR", {{"LANG", "fas_IR"}}, kPersian},
        NameCase{"lang_per", {{"LANG", "per"}}, kPersian},
        NameCase{"lang_pes", {{"LANG", "pes.UTF-8"}}, kPersian},
        NameCase{"lang_prs", {{"LANG", "prs@latin"}}, kPersian},
        NameCase{"lang_fa_dash", {{"LANG", "fa-IR"}}, kPersian},
        NameCase{"lang_far", {{"LANG", "far_IR"}}, kEnglish},
        NameCase{"lang_f", {{"LANG", "f"}}, kEnglish},
        NameCase{"first_nonempty_decides", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "fa_IR.UTF-8"}}, kEnglish},
        NameCase{"lc_messages_before_lang", {{"LC_MESSAGES", "fa_IR"}, {"LANG", "en_US"}}, kPersian},
        NameCase{"blank_lc_all_skipped", {{"LC_ALL", " \t "}, {"LANG", "fa_IR"}}, kPersian},
        NameCase{"not_utf8_counts_as_absent", {{"LC_ALL", "en\xff"}, {"LANG", "fa_IR"}}, kPersian},
        NameCase{"c_locale_ignores_language", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "fa"}}, kEnglish},
        NameCase{"c_exact", {{"LANG", "C"}, {"LANGUAGE", "fa"}}, kEnglish},
        NameCase{"posix", {{"LC_ALL", "POSIX"}, {"LANGUAGE", "fa"}}, kEnglish},
        NameCase{"c_trimmed_first", {{"LANG", " C "}, {"LANGUAGE", "fa"}}, kEnglish},
        NameCase{"lower_c_is_no_c_locale", {{"LANG", "c.UTF-8"}, {"LANGUAGE", "fa"}}, kPersian},
        NameCase{"language_only_without_base", {{"LANGUAGE", "fa"}}, kEnglish},
        NameCase{"first_nonempty_language_element", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "::  fa :en"}}, kPersian},
        NameCase{"language_wins_over_base", {{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", "en:fa"}}, kEnglish},
        NameCase{"language_without_elements", {{"LANG", "fa_IR"}, {"LANGUAGE", " : \t: "}}, kPersian},
        NameCase{"language_blank", {{"LANG", "fa_IR"}, {"LANGUAGE", "   "}}, kPersian},
        NameCase{"language_not_utf8", {{"LANG", "fa_IR"}, {"LANGUAGE", "en\xff"}}, kPersian},
        NameCase{"empty_language_part", {{"LANG", "_fa"}}, kEnglish}),
    [](const auto& info) { return std::string(info.param.name); });

struct BootCase {
  const char* name;
  Env env;
  std::string expected;
};

class BootLanguageTest : public LocaleEnv, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootLanguageTest, FirstTwoByteLanguageCode) {
  apply(GetParam().env);
  EXPECT_EQ(boot_language(), GetParam().expected);
}

// Here a value that does not yield exactly two bytes is passed over and the next variable is
// tried: "C" has one byte, so LANG decides. Nothing is trimmed, so " fa" has three bytes and gives
// "". The length is taken after lower-casing and in bytes, not letters, which is why a single
// U+03A9 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootLanguageTest,
    ::testing::Values(
        BootCase{"nothing_set", {}, ""},
        BootCase{"c_skipped", {{"LC_MESSAGES", "C"}, {"LANG", "fa_IR.UTF-8"}}, "fa"},
        BootCase{"lc_all_wins", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "fa_IR.UTF-8"}}, "en"},
        BootCase{"three_letters_give_empty", {{"LANG", "fas_IR"}}, ""},
        BootCase{"empty_lc_all_skipped", {{"LC_ALL", ""}, {"LANG", "de_DE"}}, "de"},
        BootCase{"upper_case_lowered", {{"LANG", "FA"}}, "fa"},
        BootCase{"every_separator", {{"LC_ALL", "xx"}, {"LANG", "en@euro"}}, "xx"},
        BootCase{"dot_separator", {{"LANG", "de.UTF-8"}}, "de"},
        BootCase{"dash_separator", {{"LANG", "pt-BR"}}, "pt"},
        BootCase{"not_utf8_skipped", {{"LC_ALL", "en\xff"}, {"LANG", "fa"}}, "fa"},
        BootCase{"not_trimmed", {{"LANG", " fa"}}, ""},
        BootCase{"language_not_read", {{"LANGUAGE", "fa"}}, ""},
        BootCase{"non_ascii_two_bytes", {{"LANG", "\u00C4_x"}}, "\u00E4"},
        BootCase{"greek_capital_omega", {{"LANG", "\u03A9"}}, "\u03C9"},
        // U+0130 lower-cases to i + U+0307, three bytes; so the next variable decides.
        BootCase{"dotted_capital_i_grows", {{"LC_ALL", "\u0130"}, {"LANG", "de"}}, "de"},
        BootCase{"one_letter_skipped", {{"LC_ALL", "x"}, {"LANG", "it_IT"}}, "it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_space(""), "");
  EXPECT_EQ(trim_unicode_space(" \t\n\v\f\r"), "");
  // The space between a and b stays, as trimming works inwards from each end and stops at the
  // first character that is not white space.
  EXPECT_EQ(trim_unicode_space("\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000a b\u3000"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200Bx\u200B"), "\u200Bx\u200B");  // not White_Space
  EXPECT_EQ(trim_unicode_space("\xff x \xfe"), "\xff x \xfe");      // invalid bytes stay
  // The kasra at the end is a mark, not white space, so it must survive the trimming.
  EXPECT_EQ(trim_unicode_space(" \u062F\u0650 "), "\u062F\u0650");
}

}  // namespace
}  // namespace tovra
