// The user's locale as the shell reads it: the panel's display name (window
// title) and the boot language handed to pages.
#pragma once

#include <string>
#include <string_view>

#include "unicode.hpp"

namespace tovra {

// Unicode white-space trimming, shared with the sign-in library.
using net::trim_unicode_space;

// Whether one locale value (e.g. "fa_IR.UTF-8") names the Persian language.
bool is_persian_locale(std::string_view value);

// "Material Science", or its Persian form under a Persian locale.
std::string panel_display_name();

// The two-byte language code of LC_ALL, LC_MESSAGES or LANG (first that has
// one), lower-cased; empty when none has.
std::string boot_language();

}  // namespace tovra
