// Speech through the desktop's speech client `spd-say`, and the small child
// process helpers that the page commands share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace tovra {

// ---- Child processes --------------------------------------------------------

// Where a child's standard output and error go; standard input is always
// inherited.
enum class ChildOutput { inherit, null_device };

// An OS error as shown to pages, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Starts argv[0] (through the search path when it holds no slash; never through
// a shell) and does not wait for it; it is reaped when it ends.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv, ChildOutput output);

// Starts argv[0] like start_detached and waits for it; answers the wait status.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, ChildOutput output);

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
