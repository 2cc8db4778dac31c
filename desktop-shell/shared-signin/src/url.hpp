// Address helpers of the shared sign-in.
#pragma once

#include <string>
#include <string_view>

namespace tovra::url {

// The path, query and fragment of an address, beginning with exactly one
// '/'; never names a host.
std::string same_origin_path(std::string_view address);

}  // namespace tovra::url
