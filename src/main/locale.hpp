// The user's locale as the shell reads it: the panel's display name (window
// title) and the boot language handed to pages.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

// True for a character with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. A byte that does not start
// a valid UTF-8 character counts as not white space.
std::string_view trim_unicode_space(std::string_view text);

// Whether one locale value (e.g. "fa_IR.UTF-8") names the Persian language.
bool is_persian_locale(std::string_view value);

// "Material Science", or its Persian form under a Persian locale.
std::string panel_display_name();

// The two-byte language code of LC_ALL, LC_MESSAGES or LANG (first that has
// one), lower-cased; empty when none has.
std::string boot_language();

}  // namespace tovra
