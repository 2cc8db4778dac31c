/*
 * Checks the decisions made from the command line and environment at startup: which address to
 * open, which mode to run, whether the arguments are UTF-8, and which WebKit variables to set. The
 * address and mode tests pass plain argument lists, program name first, and compare the result.
 * The environment tests change real process variables, so their fixture clears them before and
 * after each test.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-shell/shared-signin/src/env.hpp"
#include "src/main/startup.hpp"
#include "tovra/build_settings.hpp"

namespace tovra {
namespace {

// Expected values are built from the build settings, so the tables hold for whichever address and
// host are configured. The constants further down use `kHost`, so it must stay above them: globals
// in one source file are initialised in order of definition.
const std::string kBuiltin(build::panel_address);
const std::string kHost(build::service_host);

// Changes ASCII letters only and ignores the C locale, so digits, dots and dashes in the host stay
// as they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

struct StartCase {
  const char* name;
  std::vector<std::string> args;
  std::string expected;
};

class StartAddressTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartAddressTest, TakesOnlyAnHttpsFirstArgumentOnTheServiceHost) {
  EXPECT_EQ(choose_start_address(GetParam().args), GetParam().expected);
}

const std::string kOtherPath = "https://" + kHost + "/app/physics?x=1&y=%41#top";
// Scheme and host are compared without regard to case, yet the address must come back exactly as
// typed, capitals included.
const std::string kCapitals = "HTTPS://" + upper(kHost) + "/App/Materials?Standalone=1";
const std::string kOtherPort = "https://" + kHost + ":8443/app/materials";
const std::string kUserInfo = "https://user:secret@" + kHost + "/app";

// The whole host must match, so neither a sub-domain nor a longer name that begins with the
// service host is accepted; port and user info play no part in the comparison. Only the entry
// after the program name is looked at: if it fails, the built-in address is used, even when a
// later entry would have passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartAddressTest,
    ::testing::Values(
        StartCase{"no_argument", {"tovra_materials"}, kBuiltin},
        StartCase{"other_path_and_query_kept_as_typed", {"tovra_materials", kOtherPath}, kOtherPath},
        StartCase{"capital_scheme_and_host_kept", {"tovra_materials", kCapitals}, kCapitals},
        StartCase{"other_port_accepted", {"tovra_materials", kOtherPort}, kOtherPort},
        StartCase{"user_info_not_compared", {"tovra_materials", kUserInfo}, kUserInfo},
        StartCase{"http_ignored", {"tovra_materials", "http://" + kHost + "/app/materials"}, kBuiltin},
        StartCase{"other_host_ignored", {"tovra_materials", "https://evil.example/app/materials"}, kBuiltin},
        StartCase{"sub_domain_ignored", {"tovra_materials", "https://sub." + kHost + "/"}, kBuiltin},
        StartCase{"host_prefix_ignored", {"tovra_materials", "https://" + kHost + ".evil.example/"}, kBuiltin},
        StartCase{"not_an_address_ignored", {"tovra_materials", "not an address"}, kBuiltin},
        StartCase{"relative_ignored", {"tovra_materials", "/app/materials"}, kBuiltin},
        StartCase{"mode_option_is_a_failing_address", {"tovra_materials", "--tovra-signout=yes"}, kBuiltin},
        StartCase{"second_argument_never_used",
                  {"tovra_materials", "http://" + kHost + "/", "https://" + kHost + "/second"},
                  kBuiltin},
        StartCase{"second_argument_never_used_after_a_good_first",
                  {"tovra_materials", kOtherPort, "https://" + kHost + "/second"},
                  kOtherPort}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  Mode expected;
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, MatchesWholeEntriesAndStateWins) { EXPECT_EQ(choose_mode(GetParam().args), GetParam().expected); }

// An entry must equal the option exactly: "=yes", other capitals or a trailing blank make it an
// ordinary argument. The position does not matter, and even the program name is compared. When
// both options are present, state wins in either order, so asking for the state does not sign out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTest,
    ::testing::Values(
        ModeCase{"nothing", {"tovra_materials"}, Mode::none},
        ModeCase{"empty_command_line", {}, Mode::none},
        ModeCase{"signout", {"tovra_materials", "--tovra-signout"}, Mode::signout},
        ModeCase{"state", {"tovra_materials", "--tovra-signin-state"}, Mode::state},
        ModeCase{"both_state_first", {"tovra_materials", "--tovra-signin-state", "--tovra-signout"}, Mode::state},
        ModeCase{"both_signout_first", {"tovra_materials", "--tovra-signout", "--tovra-signin-state"}, Mode::state},
        ModeCase{"later_position", {"tovra_materials", "https://x/", "y", "--tovra-signout"}, Mode::signout},
        ModeCase{"program_name_counts", {"--tovra-signin-state"}, Mode::state},
        ModeCase{"appended_yes", {"tovra_materials", "--tovra-signout=yes"}, Mode::none},
        ModeCase{"capitals", {"tovra_materials", "--TOVRA-SIGNOUT", "--Tovra-Signin-State"}, Mode::none},
        ModeCase{"prefix_only", {"tovra_materials", "--tovra-signin"}, Mode::none},
        ModeCase{"trailing_blank", {"tovra_materials", "--tovra-signout "}, Mode::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArgsTest, RejectsAnEntryThatIsNotUtf8) {
  EXPECT_TRUE(args_are_utf8({"tovra_materials", "https://app/\u062F"}));
  EXPECT_FALSE(args_are_utf8({"tovra_materials", "ok", "bad\xff"}));
  // 0xC3 opens a two-byte sequence, but the string ends there, so this is a truncated character
  // rather than a forbidden byte. It also shows that the program name is checked.
  EXPECT_FALSE(args_are_utf8({"prog\xc3"}));
}

class EnvDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  }
  // Clears both variables again, so that values set by one test do not reach later ones.
  void TearDown() override { SetUp(); }
};

TEST_F(EnvDefaultsTest, UnsetVariablesBecomeOne) {
  apply_webkit_env_defaults();
  EXPECT_EQ(env::get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_EQ(env::get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
}

// Present means set at all: an empty string counts as a choice by the user, so it must not be
// replaced by "1".
TEST_F(EnvDefaultsTest, PresentValuesAreKeptWhateverTheyAre) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  apply_webkit_env_defaults();
  EXPECT_EQ(env::get("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
  EXPECT_EQ(env::get("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
}

// The two variables are judged separately, so one preset value does not stop the other from
// getting its default.
TEST_F(EnvDefaultsTest, OnlyTheUnsetOneChanges) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "", 1);
  apply_webkit_env_defaults();
  EXPECT_EQ(env::get("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
  EXPECT_EQ(env::get("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
}

TEST(SetEnvFlagTest, ReplacesAValue) {
  ::setenv("TOVRA_TEST_FLAG", "0", 1);
  set_env_flag("TOVRA_TEST_FLAG");
  EXPECT_EQ(env::get("TOVRA_TEST_FLAG"), "1");
  ::unsetenv("TOVRA_TEST_FLAG");
}

TEST(SetEnvFlagDeathTest, AFailedWriteIsFatalAndNamesTheVariable) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters if the process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A variable name may not contain `=`, so setenv refuses it. The last argument is a pattern that
  // must be found in what the child writes to standard error.
  EXPECT_EXIT(set_env_flag("TOVRA=BROKEN"), ::testing::ExitedWithCode(1), "TOVRA=BROKEN");
  // The length 7 keeps the NUL and the X in the view. Without it the view would end at "TOVRA", a
  // valid name, and the write would succeed.
  EXPECT_EXIT(set_env_flag(std::string_view("TOVRA\0X", 7)), ::testing::ExitedWithCode(1), "TOVRA");
}

}  // namespace
}  // namespace tovra
