// The signed-out-elsewhere check against the mark on disk, with a window that
// is already gone (so every window operation fails, as after the main window
// closed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "src/signin/watcher.hpp"

namespace {

namespace fs = std::filesystem;

// Puts a mark in a scratch directory, sets last_seen_sign_out and runs the check directly, through
// the focus handler or through the watcher thread. A mark above the last seen value is stored
// there and logged once; any other mark changes neither. With no window the check answers false
// whether or not it acted, so the tests tell the two apart by the log and the stored value.
constexpr const char* kLine =
    "[tovra-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";
constexpr const char* kWall = "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14";

class SignoutCheck : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "signin-watch.XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("TOVRA_SIGNIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TOVRA_SIGNIN_DIR");
    // The last seen value is process-wide: a leftover 100 would make the mark 7 of another test
    // look old.
    tovra::last_seen_sign_out.store(0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // check reads it.
  void write_mark(const std::string& text) { std::ofstream(dir_ / "signed-out-at") << text; }

  fs::path dir_;
};

// seen_before is stored ahead of the check and seen_after is expected behind it; rows that don't
// act have the same number in both.
struct MarkCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no mark file
  std::int64_t seen_before;
  bool acts;
  std::int64_t seen_after;
};

class SignoutCheckTable : public SignoutCheck, public testing::WithParamInterface<MarkCase> {};

TEST_P(SignoutCheckTable, ActsOnlyOnAGreaterMark) {
  const MarkCase& c = GetParam();
  if (c.file) write_mark(*c.file);
  tovra::last_seen_sign_out.store(c.seen_before);

  testing::internal::CaptureStderr();
  bool goes_on = tovra::check_signed_out_elsewhere(webshell::Window(), kWall);
  std::string log = testing::internal::GetCapturedStderr();

  // The window is gone: the navigation (when it acts) or the probe fails.
  EXPECT_FALSE(goes_on);
  EXPECT_EQ(log, c.acts ? kLine : "");
  EXPECT_EQ(tovra::last_seen_sign_out.load(), c.seen_after);
}

// In "PaddedAboveNegative" the blanks and the plus sign are accepted, and 5 is above -10, so 5 is
// stored. "42x" is not cut to 42, which would act; the whole text reads as 0, and 0 is not above
// 0.
INSTANTIATE_TEST_SUITE_P(
    Marks, SignoutCheckTable,
    testing::Values(MarkCase{"NoFile", std::nullopt, 0, false, 0},
                    MarkCase{"Equal", "42\n", 42, false, 42},
                    MarkCase{"OneGreater", "43\n", 42, true, 43},
                    MarkCase{"Smaller", "41\n", 42, false, 42},
                    MarkCase{"NegativeWhileZero", "-7\n", 0, false, 0},
                    MarkCase{"PaddedAboveNegative", " +5 \n", -10, true, 5},
                    MarkCase{"UnreadableIsZero", "42x\n", 0, false, 0}),
    [](const testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

TEST_F(SignoutCheck, ActsOnceOnTheSameMark) {
  write_mark("100\n");
  testing::internal::CaptureStderr();
  tovra::check_signed_out_elsewhere(webshell::Window(), kWall);
  // The first call stored 100, so this one compares 100 with 100 and logs nothing.
  tovra::check_signed_out_elsewhere(webshell::Window(), kWall);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
}

TEST_F(SignoutCheck, WallThatDoesNotParseStillClearsAndLogs) {
  write_mark("7\n");
  testing::internal::CaptureStderr();
  // The false answer doesn't mean the mark was left for later: 7 is already taken as seen, so the
  // same mark won't act again.
  EXPECT_FALSE(tovra::check_signed_out_elsewhere(webshell::Window(), "not an address"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
  EXPECT_EQ(tovra::last_seen_sign_out.load(), 7);
}

TEST_F(SignoutCheck, OnlyGainingTheFocusRunsTheCheck) {
  write_mark("9\n");
  tovra::SignoutWatch watch{webshell::Window(), kWall};
  using Kind = webshell::WindowEvent::Kind;
  testing::internal::CaptureStderr();
  tovra::on_main_window_event(watch, {Kind::focus_changed, false});
  tovra::on_main_window_event(watch, {Kind::destroyed, false});
  // Still 0 with mark 9 waiting on disk: neither losing the focus nor the window's end ran the
  // check.
  EXPECT_EQ(tovra::last_seen_sign_out.load(), 0);
  tovra::on_main_window_event(watch, {Kind::focus_changed, true});
  EXPECT_EQ(tovra::last_seen_sign_out.load(), 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
}

// No mark is written, so the thread ends because the window probe fails and not because of a
// sign-out.
TEST_F(SignoutCheck, WatcherThreadEndsOnceTheWindowIsGone) {
  auto ended = std::async(std::launch::async, [] {
    tovra::signout_watcher_thread(tovra::SignoutWatch{webshell::Window(), kWall});
  });
  // A guard against hanging, not a measure of speed: the first check comes after 1.5 s.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
