#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "webshell/context.hpp"

namespace tovra {

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" as semantic versioning writes it: numbers
// without leading zeros, dot-separated identifiers of [0-9A-Za-z-].
std::expected<webshell::SemVer, std::string> parse_semver(std::string_view text);

}  // namespace tovra
