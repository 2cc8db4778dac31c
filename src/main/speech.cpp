#include "src/main/speech.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "src/main/locale.hpp"

extern char** environ;

namespace tovra {
namespace {

constexpr std::string_view kSpeechTool = "spd-say";

// posix_spawn attributes that free themselves.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, ChildOutput output) {
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    // A NUL would silently cut the argument short.
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::string("argument holds a NUL byte"));
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);

  SpawnActions files;
  if (output == ChildOutput::null_device) {
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, pointers[0], &files.actions, nullptr, pointers.data(), environ);
  if (error != 0) return std::unexpected(os_error_text(error));
  return pid;
}

void on_child_exited(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, ChildOutput output) {
  auto pid = spawn(argv, output);
  if (!pid) return std::unexpected(pid.error());
  // The event loop reaps it, so no zombie stays behind.
  g_child_watch_add(*pid, on_child_exited, nullptr);
  return {};
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, ChildOutput output) {
  auto pid = spawn(argv, output);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return status;
}

std::optional<std::string> find_speech_tool() {
  auto status = run_and_wait({"which", std::string(kSpeechTool)}, ChildOutput::null_device);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return std::string(kSpeechTool);
}

std::string_view tts_kept_text(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    bool starts_char = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
    if (starts_char && chars++ == kMaxSpokenChars) return text.substr(0, pos);
  }
  return text;
}

std::int32_t tts_rate_number(float rate) {
  float r = std::clamp(rate, 0.1f, 2.0f);
  float n = std::round((r - 1.0f) * 100.0f);  // halves away from zero
  if (std::isnan(n)) return 0;
  if (n >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return 100;
  if (n <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return -100;
  return std::clamp(static_cast<std::int32_t>(n), -100, 100);
}

std::vector<std::string> tts_speak_arguments(std::string_view text, std::optional<std::string_view> lang,
                                             float rate) {
  std::vector<std::string> args{"-r", std::to_string(tts_rate_number(rate))};
  if (lang) {
    args.emplace_back("-l");
    args.emplace_back(lang->substr(0, std::min(lang->find_first_of("-_"), lang->size())));
  }
  args.emplace_back("--");
  args.emplace_back(tts_kept_text(text));
  return args;
}

void tts_stop(webshell::Invoke& call) {
  if (auto tool = find_speech_tool()) (void)run_and_wait({*tool, "-C"}, ChildOutput::inherit);
  call.reply(nullptr);
}

void tts_speak(webshell::Invoke& call) {
  auto text = call.text("text");
  if (!text) return call.reply_error(text.error());
  auto lang = call.optional_text("lang");
  if (!lang) return call.reply_error(lang.error());
  auto rate = call.optional_number("rate");
  if (!rate) return call.reply_error(rate.error());

  auto tool = find_speech_tool();
  if (!tool) return call.reply_error("no tts backend");
  if (trim_unicode_space(tts_kept_text(*text)).empty()) return call.reply(nullptr);

  // Whatever is still being said stops before the new text starts.
  (void)run_and_wait({*tool, "-C"}, ChildOutput::inherit);

  std::optional<std::string_view> language;
  if (*lang) language = **lang;
  std::vector<std::string> argv{*tool};
  auto args = tts_speak_arguments(*text, language, static_cast<float>(rate->value_or(1.0)));
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = start_detached(argv, ChildOutput::null_device);
  if (!started) return call.reply_error(started.error());
  call.reply(nullptr);
}

void tts_available(webshell::Invoke& call) {
  // Looked up once per process; only the event-loop thread gets here.
  static bool looked_up = false;
  static bool available = false;
  if (!looked_up) {
    available = find_speech_tool().has_value();
    looked_up = true;
  }
  call.reply(available);
}

}  // namespace tovra
