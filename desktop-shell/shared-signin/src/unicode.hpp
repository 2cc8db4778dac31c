// Small text helpers shared by the modules of this library.
#pragma once

#include <string_view>

namespace tovra::net {

// `text` without the characters of the Unicode White_Space property at either
// end. Bytes that do not decode as UTF-8 are not white space and stop the trim.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tovra::net
