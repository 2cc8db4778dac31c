#include "src/main/speech.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/main/locale.hpp"

namespace tovra {
namespace {

constexpr std::string_view kSpeechTool = "spd-say";

}  // namespace

// Every wait for `which` and for the cancel run is bounded (run_and_wait's
// 2 s): one that hangs is killed, so the event loop is never held longer.
std::optional<std::string> find_speech_tool() {
  // Killed for taking too long counts as ended by a signal: not found.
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
