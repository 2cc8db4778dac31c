// The layer's reader of JSON that pages send. It never recurses (a page
// chooses the nesting), stops at a nesting limit, takes only strict JSON
// (RFC 8259, UTF-8, no byte-order mark) and copies a long string without
// escapes in one piece.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webshell {

// Open arrays and objects at once, as common JSON readers allow. It also
// bounds the recursion of everything that later walks a value read here
// (copies, dumps), so keep it small.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonError { syntax, too_deep };

// A duplicate key keeps its first place and its last value.
std::expected<nlohmann::ordered_json, JsonError> read_json(std::string_view text,
                                                          std::size_t max_depth = kMaxJsonDepth);

}  // namespace webshell
