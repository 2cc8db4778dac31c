// The blocking work of the sign-in commands up to the point where it would
// need the service: the blank tests, the lock failure and the switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "src/signin/commands.hpp"
#include "webshell/app.hpp"
#include "webshell/runtime.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the mint, adopt and forget work on scratch paths and checks the outcome, the exact stderr
// lines and whether the sign-in directory appeared. Each test gets a fresh scratch_; dir_ is only
// a path inside it, not yet made, while unusable_ makes the lock fail. Command bodies are
// coroutines, so helpers spawn them as tasks and block on a future for the answer. The commands
// learn the directory and the switch from environment variables, which TearDown clears so that
// they don't leak into the next test.
class SigninWork : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "signin-commands.XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    dir_ = scratch_ / "signin";
    std::ofstream(scratch_ / "plain-file") << "x";
    // Below a regular file no directory can be made: the lock fails at once.
    unusable_ = scratch_ / "plain-file" / "signin";
  }
  void TearDown() override {
    ::unsetenv("TOVRA_SIGNIN_DIR");
    ::unsetenv("TOVRA_SHARED_SIGNIN");
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  fs::path scratch_, dir_, unusable_;
};

struct BlankCase {
  const char* name;
  const char* text;
};

class BlankArgument : public SigninWork, public testing::WithParamInterface<BlankCase> {};

TEST_P(BlankArgument, AnswersBeforeTheLock) {
  const char* text = GetParam().text;
  // One capture spans both calls, so the comparison also fixes their order and rules out extra
  // lines.
  testing::internal::CaptureStderr();
  tovra::SigninOutcome mint = tovra::mint_blocking(dir_, text);
  tovra::SigninOutcome adopt = tovra::adopt_blocking(dir_, text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tovra-signin] mint: bad-token\n[tovra-signin] adopt: bad-ticket\n");
  EXPECT_EQ(mint, tovra::SigninOutcome(std::unexpected("bad-token")));
  EXPECT_EQ(adopt, tovra::SigninOutcome(std::unexpected("bad-ticket")));
  // dir_ must still be missing: a blank argument is turned down before anything is made on disk.
  EXPECT_FALSE(fs::exists(dir_));
}

// "UnicodeSpaces" is made of multi-byte characters, so a blank test that knows only ASCII white
// space would let it through to the lock. The names become part of the test names, where gtest
// allows no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, BlankArgument,
                         testing::Values(BlankCase{"Empty", ""}, BlankCase{"Blanks", "   "},
                                         BlankCase{"Controls", "\t\r\n\v\f"},
                                         BlankCase{"UnicodeSpaces", "\u00a0\u2028\u3000"}),
                         [](const testing::TestParamInfo<BlankCase>& info) { return std::string(info.param.name); });

TEST_F(SigninWork, TextWithBlanksAroundPassesTheBlankTest) {
  // It goes on to the lock, which cannot be made here: "busy", not a blank word.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tovra::mint_blocking(unusable_, " token "), tovra::SigninOutcome(std::unexpected("busy")));
  EXPECT_EQ(tovra::adopt_blocking(unusable_, "\tticket"), tovra::SigninOutcome(std::unexpected("busy")));
  EXPECT_EQ(tovra::forget_blocking(unusable_), tovra::SigninOutcome(std::unexpected("busy")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tovra-signin] mint: busy\n[tovra-signin] adopt: busy\n[tovra-signin] forget: busy\n");
}

// Runs one command body as a task, with no window behind it, and gives its
// reply.
std::pair<bool, webshell::Json> run_command(webshell::Task (*body)(webshell::Invoke), const char* name,
                                            webshell::Json args) {
  // Shared with the reply callback because a promise can't be copied, and the callback may run
  // after the body has suspended.
  auto replied = std::make_shared<std::promise<std::pair<bool, webshell::Json>>>();
  auto answer = replied->get_future();
  auto invoke = webshell::testing::make_invoke(name, webshell::Window(), std::move(args),
                                               [replied](bool ok, webshell::Json value) {
                                                 // A promise takes one value: a second reply to the
                                                 // same call would throw here.
                                                 replied->set_value({ok, std::move(value)});
                                               });
  webshell::spawn_command_task(body(std::move(invoke)));
  // Blocks without a time limit, so a body that never replies hangs the test rather than failing
  // it.
  return answer.get();
}

// The pointer is taken by value so that the coroutine frame keeps its own share of the promise
// across the co_await.
webshell::Task await_forget_shared(std::shared_ptr<std::promise<tovra::SigninOutcome>> out) {
  tovra::SigninOutcome outcome = co_await tovra::forget_shared();
  out->set_value(std::move(outcome));
}

// Reaches forget_shared directly, without an Invoke, so the test sees the outcome itself and not
// its JSON form.
tovra::SigninOutcome forget_shared_from_a_task() {
  auto out = std::make_shared<std::promise<tovra::SigninOutcome>>();
  auto outcome = out->get_future();
  webshell::spawn_command_task(await_forget_shared(out));
  return outcome.get();
}

TEST_F(SigninWork, ForgetWithTheSwitchOffTouchesNothing) {
  ::setenv("TOVRA_SIGNIN_DIR", dir_.c_str(), 1);
  ::setenv("TOVRA_SHARED_SIGNIN", " 0 ", 1);
  testing::internal::CaptureStderr();
  // With the switch off the outcome is a plain false, not an error, and the command passes it on
  // as a successful reply holding false.
  EXPECT_EQ(forget_shared_from_a_task(), tovra::SigninOutcome(false));
  // Forget asks for no window: it answers even when the caller is gone.
  auto [ok, value] = run_command(tovra::tovra_signin_forget, "tovra_signin_forget", webshell::Json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, webshell::Json(false));
  EXPECT_FALSE(fs::exists(dir_));
}

// The switch variable is left unset, which counts as on. The failed lock then shows that the
// command really took its directory from the environment, and the error word becomes the value of
// a failed reply.
TEST_F(SigninWork, ForgetWithTheSwitchOnSignsOutThroughTheDirectory) {
  ::setenv("TOVRA_SIGNIN_DIR", unusable_.c_str(), 1);
  testing::internal::CaptureStderr();
  auto [ok, value] = run_command(tovra::tovra_signin_forget, "tovra_signin_forget", webshell::Json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[tovra-signin] forget: busy\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, webshell::Json("busy"));
}

}  // namespace
