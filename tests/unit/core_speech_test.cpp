/*
 * Checks the text-to-speech commands, from the pure helpers that compute the rate, cut the text
 * and build the argument list, up to the handlers that start `spd-say`. The handler tests put a
 * small shell script of that name first on PATH; it appends its arguments to a record file, and
 * the tests compare those lines. PATH and the record path are process-wide, so these tests cannot
 * run side by side in one process. The last test covers the errors and statuses of the
 * child-process functions themselves.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "src/main/speech.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct RateCase {
  float rate;
  std::int32_t number;
};

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, ClampedScaledAndRounded) { EXPECT_EQ(tts_rate_number(GetParam().rate), GetParam().number); }

INSTANTIATE_TEST_SUITE_P(Cases, RateTest,
                         ::testing::Values(RateCase{1.0f, 0}, RateCase{1.5f, 50}, RateCase{0.75f, -25},
                                           RateCase{2.0f, 100}, RateCase{3.0f, 100}, RateCase{0.1f, -90},
                                           RateCase{0.0f, -90}, RateCase{-5.0f, -90}, RateCase{1.25f, 25},
                                           RateCase{1.125f, 13}, RateCase{0.875f, -13},
                                           RateCase{1e30f, 100}, RateCase{-1e30f, -90}));

struct ArgsCase {
  const char* name;
  // Absent and empty are different cases: nullopt leaves `-l` out, while "" still passes `-l` with
  // an empty value.
  std::optional<std::string> lang;
  Args expected;
};

class SpeakArgumentsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(SpeakArgumentsTest, LanguageIsThePartBeforeTheFirstDashOrUnderscore) {
  std::optional<std::string_view> lang;
  // The view points into the stored parameter, which outlives the call, so no copy is needed.
  if (GetParam().lang) lang = *GetParam().lang;
  EXPECT_EQ(tts_speak_arguments("hello", lang, 1.0f), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakArgumentsTest,
    ::testing::Values(ArgsCase{"fa_IR_dash", "fa-IR", {"-r", "0", "-l", "fa", "--", "hello"}},
                      ArgsCase{"en_US", "en_US", {"-r", "0", "-l", "en", "--", "hello"}},
                      ArgsCase{"de", "de", {"-r", "0", "-l", "de", "--", "hello"}},
                      ArgsCase{"absent", std::nullopt, {"-r", "0", "--", "hello"}},
                      ArgsCase{"empty", "", {"-r", "0", "-l", "", "--", "hello"}},
                      ArgsCase{"leading_dash", "-x", {"-r", "0", "-l", "", "--", "hello"}},
                      ArgsCase{"leading_underscore", "_x", {"-r", "0", "-l", "", "--", "hello"}},
                      ArgsCase{"underscore_before_dash", "pt_BR-x", {"-r", "0", "-l", "pt", "--", "hello"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakArgumentsTest, RateAndATextThatLooksLikeAnOption) {
  // The `--` ends the options, so a text that begins with a dash is spoken and not taken as the
  // cancel option `-C`.
  EXPECT_EQ(tts_speak_arguments("-C now", std::nullopt, 0.75f), (Args{"-r", "-25", "--", "-C now"}));
  EXPECT_EQ(tts_speak_arguments("  padded  ", "fa", 2.5f), (Args{"-r", "100", "-l", "fa", "--", "  padded  "}));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(KeptTextTest, CutsAtFourHundredCharacters) {
  EXPECT_EQ(tts_kept_text(repeat("a", 401)), repeat("a", 400));
  EXPECT_EQ(tts_kept_text(repeat("a", 400)), repeat("a", 400));
  EXPECT_EQ(tts_kept_text(""), "");
  // Two-byte letters and characters outside the BMP count as one each.
  EXPECT_EQ(tts_kept_text(repeat("\u062F", 401)), repeat("\u062F", 400));
  // 399 letters and the emoji make 400, so "bc" is dropped. The emoji takes four bytes in UTF-8
  // and two units in UTF-16; counting either of those would cut it off or split it.
  EXPECT_EQ(tts_kept_text(repeat("a", 399) + "\U0001F600" + "bc"), repeat("a", 399) + "\U0001F600");
  EXPECT_EQ(tts_kept_text(repeat("\U0001F600", 450)), repeat("\U0001F600", 400));
  // The cut is also applied when the arguments are built, so a caller need not shorten the text
  // first.
  EXPECT_EQ(tts_speak_arguments(repeat("x", 500), std::nullopt, 1.0f).back(), repeat("x", 400));
}

// A private PATH with a recording spd-say (and the system's `which`).
class SpeechToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tovra-speech-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directory(root_ / "bin");
    record_ = root_ / "record";
    // Saved for TearDown. An unset PATH is remembered as "", since constructing a string from a
    // null pointer is not allowed.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("SPD_RECORD", record_.c_str(), 1);
    use_path(true);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // Without the tool, the first entry is a directory that is never created, so the recording
  // script cannot be found even if it is installed. The system directories stay in both forms
  // because `which` and the script's shell live there.
  void use_path(bool with_tool) {
    std::string path = (root_ / "bin").string() + ":/usr/bin:/bin";
    if (!with_tool) path = (root_ / "empty").string() + ":/usr/bin:/bin";
    ::setenv("PATH", path.c_str(), 1);
  }

  void install_tool() {
    auto tool = root_ / "bin" / "spd-say";
    // Each run appends one line: the number of arguments, then each argument after a bar, so
    // `spd-say -C` writes "1|-C". The count shows how the arguments were divided even if one holds
    // a space. Appending keeps earlier runs, which lets a test check their order.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "{ printf '%s' \"$#\"; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; }"
                           " >> \"$SPD_RECORD\"\n";
    // `which` reports only files that may be executed, so without this step the tool would stay
    // unfound.
    fs::permissions(tool, fs::perms::owner_all);
  }

  std::vector<std::string> records() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The speaking child is not waited for by the shell; wait for its record.
  std::vector<std::string> wait_records(std::size_t count) const {
    // Polls for up to 1000 * 10 ms, about ten seconds. On a timeout it returns what is there, so
    // the caller's comparison fails and shows the lines instead of hanging.
    for (int i = 0; i < 1000 && records().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return records();
  }

  struct Reply {
    bool called = false, ok = false;
    webshell::Json value;
  };

  // The callback holds a reference to the local `reply`, so a handler tested this way must answer
  // before it returns. If it does not answer, `called` stays false.
  Reply call(void (*body)(webshell::Invoke&), webshell::Json args) {
    Reply reply;
    auto invoke = webshell::testing::make_invoke("cmd", webshell::Window(), std::move(args),
                                                 [&reply](bool ok, webshell::Json value) {
                                                   reply = {true, ok, std::move(value)};
                                                 });
    body(invoke);
    return reply;
  }

  fs::path root_, record_;
  std::string old_path_;
};

TEST_F(SpeechToolTest, FindsTheToolOnlyWhenWhichDoes) {
  EXPECT_EQ(find_speech_tool(), std::nullopt);
  install_tool();
  EXPECT_EQ(find_speech_tool(), "spd-say");
  use_path(false);
  EXPECT_EQ(find_speech_tool(), std::nullopt);
}

TEST_F(SpeechToolTest, SpeakCancelsFirstThenSpeaksWithTheArguments) {
  install_tool();
  auto reply = call(tts_speak, {{"text", "-r 9 hello"}, {"lang", "fa-IR"}, {"rate", 1.5}});
  EXPECT_TRUE(reply.called && reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  // The cancel line comes first, so speech already running is stopped before the new text starts.
  // The rate 1.5 becomes 50, and the text arrives as one argument, the sixth, although it contains
  // spaces and looks like an option.
  EXPECT_EQ(wait_records(2), (Args{"1|-C", "6|-r|50|-l|fa|--|-r 9 hello"}));
}

TEST_F(SpeechToolTest, NullRateAndNoLanguage) {
  install_tool();
  auto reply = call(tts_speak, {{"text", "salam"}, {"lang", nullptr}, {"rate", nullptr}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(wait_records(2), (Args{"1|-C", "4|-r|0|--|salam"}));
}

TEST_F(SpeechToolTest, BlankTextStartsNothing) {
  install_tool();
  // U+3000 is white space beyond ASCII, so the blank check must know Unicode. A blank text
  // succeeds without even running the cancel.
  auto reply = call(tts_speak, {{"text", " \n\t\u3000\r\n "}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_TRUE(records().empty());
}

TEST_F(SpeechToolTest, NoToolMeansNoBackendForSpeakAndNullForStop) {
  auto speak = call(tts_speak, {{"text", "hello"}});
  EXPECT_FALSE(speak.ok);
  EXPECT_EQ(speak.value, "no tts backend");
  // The tool is looked up before the text is checked: blank text is an error here, although it
  // succeeds when the tool exists.
  auto blank = call(tts_speak, {{"text", "   "}});
  EXPECT_EQ(blank.value, "no tts backend");
  auto stop = call(tts_stop, webshell::Json::object());
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(stop.value, nullptr);
}

TEST_F(SpeechToolTest, StopRunsTheCancel) {
  install_tool();
  auto stop = call(tts_stop, webshell::Json::object());
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(records(), (Args{"1|-C"}));  // waited for
}

TEST_F(SpeechToolTest, ArgumentErrorsRunNothing) {
  install_tool();
  // In turn: a rate that is not a number, a missing text, a text that is not a string, and a
  // language that is not a string.
  for (auto args : {webshell::Json{{"text", "hi"}, {"rate", "fast"}}, webshell::Json{{"lang", "fa"}},
                    webshell::Json{{"text", 5}}, webshell::Json{{"text", "hi"}, {"lang", 3}}}) {
    auto reply = call(tts_speak, args);
    EXPECT_TRUE(reply.called);
    EXPECT_FALSE(reply.ok) << args.dump();
  }
  EXPECT_TRUE(records().empty());
}

// The only test of this program that asks tts_available: its answer is kept
// for the life of the process.
TEST_F(SpeechToolTest, AvailabilityIsLookedUpOnce) {
  install_tool();
  EXPECT_EQ(call(tts_available, webshell::Json::object()).value, true);
  // With the tool hidden again, the kept answer stays true, while `find_speech_tool` looks anew
  // and finds nothing.
  use_path(false);
  EXPECT_EQ(call(tts_available, webshell::Json::object()).value, true);
  EXPECT_EQ(find_speech_tool(), std::nullopt);
}

TEST(ChildTest, StartFailuresAreOsErrorTexts) {
  auto missing = start_detached({"/nonexistent/tovra-tool"}, ChildOutput::null_device);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The explicit length keeps the NUL inside the string. Program arguments end at a NUL, so this
  // one cannot be passed on whole and the start is refused.
  auto nul = run_and_wait({"echo", std::string("a\0b", 3)}, ChildOutput::null_device);
  EXPECT_FALSE(nul);
  auto status = run_and_wait({"sh", "-c", "exit 3"}, ChildOutput::null_device);
  ASSERT_TRUE(status);
  // The result is a raw wait status, not an exit code, so it has to be read through the wait
  // macros.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

}  // namespace
}  // namespace tovra
