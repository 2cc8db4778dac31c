// Text that a page chose, made fit for one diagnostic line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace webshell {

// Enough of a command or event name to recognise it.
inline constexpr std::size_t kMaxLoggedChars = 96;

// `text` with every line break, control character (C0, DEL, C1), line or
// paragraph separator, backslash and byte that is not UTF-8 written as an
// escape (\n, \t, \r, \e, \\, \xHH, \u{HHHH}), cut after `max_chars`
// characters of the result with "..." after it.
std::string loggable(std::string_view text, std::size_t max_chars = kMaxLoggedChars);

}  // namespace webshell
