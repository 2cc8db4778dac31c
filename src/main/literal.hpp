// JavaScript string literals and the initialization scripts built from them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovra {

// `text` as a double-quoted string literal that a JavaScript engine reads back
// as the same text. Printable characters stay as they are (non-ASCII letters
// too); quotes, backslashes, tab, CR, LF and NUL get their short escapes; any
// other non-printable character or combining mark becomes \u{hex}.
std::string literal(std::string_view text);

// The main window's script: the start values, then the bridge.
std::string main_init_script(std::string_view start_address, std::string_view boot_language);

// The script of a window opened by a page: the built-in panel address in its
// normal form, then the bridge. Fails only when that address does not parse.
std::expected<std::string, std::string> opened_window_init_script();

}  // namespace tovra
