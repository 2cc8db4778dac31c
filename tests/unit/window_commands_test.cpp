/*
 * Runs clean_window_label, default_window_title and clamp_dimension over one table of rows. The
 * builder functions call the helper while the table is being built and store its answer as text
 * beside the wanted text, so the single parameterised test only has to compare two strings.
 */
#include <charconv>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "src/main/window_commands.hpp"

namespace tovra {
namespace {

using namespace std::string_literals;

// One row: a helper's answer for one input, and the answer wanted.
struct HelperCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores; the builders' prefixes let "not_given" serve three helpers.
  std::string name;
  std::string actual;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HelperCase.
void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

HelperCase label(std::string name, std::optional<std::string> in, std::string expected) {
  return {"label_" + name, clean_window_label(in), expected};
}

HelperCase title(std::string name, std::optional<std::string> in, std::string expected) {
  return {"title_" + name, default_window_title(in), expected};
}

// The shortest text that reads back as the same double: equal texts, equal values.
std::string text(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the error code is not read.
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

HelperCase clamp(std::string name, std::optional<double> in, double fallback, double low, double high,
                 double expected) {
  return {"clamp_" + name, text(clamp_dimension(in, fallback, low, high)), text(expected)};
}

// 26 + 26 + 8 = 60 letters. Behind 20 dots, a cut to 48 made before the dots are dropped would
// leave only 28 letters, so that row fixes the order of the two steps.
const std::string kLetters60 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh";
const std::string kPersianTitle = "\u062A\u0648\u0648\u0631\u0627";

class WindowHelperTest : public ::testing::TestWithParam<HelperCase> {};

TEST_P(WindowHelperTest, Answers) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// The s suffix in the "nul_dropped" row keeps the text after the NUL; 1e308 * 10 overflows to
// infinity, which must end at the upper bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowHelperTest,
    ::testing::Values(
        label("blank_and_bang_dropped", "my game!", "mygame"),
        label("nothing_kept", "!!!", "tovra-game"),
        label("empty", "", "tovra-game"),
        label("not_given", std::nullopt, "tovra-game"),
        label("cut_to_48", kLetters60, kLetters60.substr(0, 48)),
        label("only_kept_characters_count", std::string(20, '.') + kLetters60, kLetters60.substr(0, 48)),
        label("persian_letters_dropped", "\u0628\u0627\u0632\u06CC" "x1", "x1"),
        label("dots_slashes_accents", "a.b/c d\u00E9", "abcd"),
        label("only_non_ascii", "\u00E9\u00E8", "tovra-game"),
        label("nul_dropped", "x\0y"s, "xy"),
        label("underscore_dash_digits_case", "Tovra_battle-09", "Tovra_battle-09"),
        title("not_given", std::nullopt, kPersianTitle),
        title("empty_kept", "", ""),
        title("given", "Lab 1", "Lab 1"),
        clamp("not_given", std::nullopt, 1280, 320, 7680, 1280),
        clamp("below", 100, 1280, 320, 7680, 320),
        clamp("zero", 0, 800, 240, 4320, 240),
        clamp("negative", -5, 1280, 320, 7680, 320),
        clamp("above", 10000, 800, 240, 4320, 4320),
        clamp("fraction_kept", 1100.4, 1280, 320, 7680, 1100.4),
        clamp("lower_bound_itself", 320, 1280, 320, 7680, 320),
        clamp("upper_bound_itself", 7680, 1280, 320, 7680, 7680),
        clamp("new_window_below", 200, 1280, 480, 7680, 480),
        clamp("new_window_above", 9000, 800, 360, 4320, 4320),
        clamp("infinite", 1e308 * 10, 1280, 320, 7680, 7680)),
    [](const ::testing::TestParamInfo<HelperCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tovra
