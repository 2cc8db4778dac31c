// Speech through the desktop's speech client `spd-say`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/process.hpp"
#include "webshell/app.hpp"

namespace tovra {

// ---- Speech -----------------------------------------------------------------

inline constexpr std::size_t kMaxSpokenChars = 400;

// "spd-say" when `which spd-say` finds it on the search path.
std::optional<std::string> find_speech_tool();

// The first kMaxSpokenChars characters of `text` (whole when shorter).
std::string_view tts_kept_text(std::string_view text);

// spd-say's rate (-100 ... 100) for a page's rate factor (1.0 is normal).
std::int32_t tts_rate_number(float rate);

// The arguments after the program name: "-r" N, "-l" LANG when a language is
// given, then "--" so that a text starting with "-" is never read as an
// option, then the kept text.
std::vector<std::string> tts_speak_arguments(std::string_view text, std::optional<std::string_view> lang,
                                             float rate);

// Page commands (event-loop thread).
void tts_stop(webshell::Invoke& call);
void tts_speak(webshell::Invoke& call);
void tts_available(webshell::Invoke& call);

}  // namespace tovra
