// The signed-out-elsewhere check. Without a display the window handle cannot
// be used, so the check always answers false there; what it does to the
// process-wide mark and the log is the same either way. With $DISPLAY set, a
// real event loop and window also show the clearing, the navigation to the
// wall, the check run on the loop thread itself, and the end after close.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-shell/shared-signin/src/env.hpp"
#include "src/signin/watcher.hpp"
#include "webshell/app.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kActedLine =
    "[tovra-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";
constexpr const char* kWall = "about:blank#wall";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A private sign-in directory for the whole test program.
class SigninDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-watcher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(env::set("TOVRA_SIGNIN_DIR", dir_.string()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static const fs::path& dir() { return dir_; }

 private:
  static inline fs::path dir_;
};

const auto* const kSigninDir = ::testing::AddGlobalTestEnvironment(new SigninDirEnvironment);

void write_mark(std::optional<std::string_view> text) {
  fs::path file = SigninDirEnvironment::dir() / "signed-out-at";
  if (!text) {
    fs::remove(file);
    return;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << *text;
}

struct MarkCase {
  const char* name;
  std::int64_t seen_before;
  std::optional<std::string_view> file;  // nothing: no mark file
  bool acts;
  std::int64_t seen_after;
};

class MarkExchange : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkExchange, ActsOnlyOnAGreaterMark) {
  const MarkCase& c = GetParam();
  write_mark(c.file);
  last_seen_sign_out.store(c.seen_before);

  ::testing::internal::CaptureStderr();
  bool still_there = check_signed_out_elsewhere(webshell::Window(), kWall);
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(still_there) << "a window handle without a window never answers";
  EXPECT_EQ(count_of(log, kActedLine), c.acts ? 1u : 0u) << log;
  EXPECT_EQ(last_seen_sign_out.load(), c.seen_after);
}

// The ordinary cases (equal, one greater, lower, negative) are in
// signin_shell_watcher_test; these are the ends of the number range and
// the texts that read as 0.
INSTANTIATE_TEST_SUITE_P(
    Marks, MarkExchange,
    ::testing::Values(MarkCase{"largest", 0, "9223372036854775807\n", true, INT64_MAX},
                      MarkCase{"overflow_reads_as_zero", 0, "9223372036854775808\n", false, 0},
                      MarkCase{"junk_reads_as_zero_above_negative", -1, "soon\n", true, 0},
                      MarkCase{"empty_file_reads_as_zero", 3, "", false, 3},
                      MarkCase{"smallest_above_nothing", INT64_MIN, "-9223372036854775807\n", true,
                               INT64_MIN + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The watcher thread and the focus handler may check at the same moment.
// Checks that load the old value together may each act; none may be lost
// and the mark ends as the one on disk.
TEST(MarkExchange, ConcurrentChecksAgainstOneMark) {
  constexpr int kCheckers = 16;
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    std::int64_t mark = 2000 + round;
    write_mark(std::to_string(mark) + "\n");
    last_seen_sign_out.store(mark - 1);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> checkers;
    for (int i = 0; i < kCheckers; ++i) {
      checkers.emplace_back([&] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 3; ++k) (void)check_signed_out_elsewhere(webshell::Window(), kWall);
      });
    }
    while (ready.load() < kCheckers) std::this_thread::yield();
    go = true;
    for (auto& t : checkers) t.join();
    std::string log = ::testing::internal::GetCapturedStderr();

    std::size_t acted = count_of(log, kActedLine);
    EXPECT_GE(acted, 1u) << "round " << round;
    EXPECT_LE(acted, static_cast<std::size_t>(kCheckers)) << "round " << round << ": acted again after taking it";
    EXPECT_EQ(last_seen_sign_out.load(), mark) << "round " << round;
    // Whole lines only: the writes of several threads never interleave.
    EXPECT_EQ(log.size(), acted * kActedLine.size()) << log;
  }
}

// ---- With a real event loop --------------------------------------------------------

bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Runs on its own thread while the loop runs on the test's thread; failures
// are collected and reported by the test.
std::vector<std::string> drive_main_window(webshell::Window window) {
  std::vector<std::string> failures;
  auto expect = [&](bool ok, std::string what) {
    if (!ok) failures.push_back(std::move(what));
    return ok;
  };

  if (!expect(eventually([&] { return window.url().has_value(); }), "the new window reports an address"))
    return failures;

  // Nothing new on disk: the check only probes.
  write_mark("10\n");
  last_seen_sign_out.store(10);
  expect(check_signed_out_elsewhere(window, kWall), "a live window answers");
  expect(window.url() != std::expected<std::string, std::string>(kWall), "no navigation without a new mark");

  // A sign-out elsewhere: the window goes to the wall.
  write_mark("11\n");
  expect(check_signed_out_elsewhere(window, kWall), "the navigation to the wall was accepted");
  expect(last_seen_sign_out.load() == 11, "the new mark was taken as seen");
  expect(eventually([&] { return window.url() == std::expected<std::string, std::string>(kWall); }),
         "the window shows the wall");

  // The focus handler runs the check on the loop thread itself: it must not
  // wait for the loop that is running it.
  write_mark("12\n");
  auto on_loop = std::make_shared<std::promise<bool>>();
  auto answered = on_loop->get_future();
  expect(webshell::send_runtime_message([window, on_loop] {
           on_loop->set_value(check_signed_out_elsewhere(window, kWall));
         }),
         "the loop takes the message");
  if (expect(answered.wait_for(60s) == std::future_status::ready, "the check on the loop thread finished"))
    expect(answered.get(), "the check on the loop thread answers true");
  expect(last_seen_sign_out.load() == 12, "the loop thread's check took the mark");

  // After the window closes, the check tells the watcher to stop.
  expect(window.close().has_value(), "the window closes");
  expect(eventually([&] { return !window.alive(); }), "the window is gone");
  expect(!check_signed_out_elsewhere(window, kWall), "a closed window answers false");
  return failures;
}

TEST(SignedOutElsewhereWithWindow, ClearsNavigatesAndStopsAfterClose) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";

  std::vector<std::string> failures;
  std::thread driver;
  auto setup = [&]() -> webshell::Status {
    webshell::WindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    options.title = "watcher test";
    auto window = webshell::build_window(options);
    if (!window) return std::unexpected(window.error());
    driver = std::thread([&failures, window = *window] {
      failures = drive_main_window(window);
      (void)webshell::request_exit(0);
    });
    return {};
  };
  auto code = webshell::run_app(webshell::Context{}, [](webshell::Invoke&) { return false; }, setup);
  if (driver.joinable()) driver.join();

  ASSERT_TRUE(code.has_value()) << code.error();
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace tovra
