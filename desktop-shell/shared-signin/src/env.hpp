// Process environment behind one lock: every read and write of the program
// goes through here, so no thread reads while another one writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::env {

// The raw value (bytes, not required to be UTF-8); nothing when unset.
std::optional<std::string> get(std::string_view name);
// The value when set and valid UTF-8; nothing otherwise.
std::optional<std::string> get_utf8(std::string_view name);
bool is_set(std::string_view name);
// Sets `name` to `value`, replacing any value. False when the write failed.
bool set(std::string_view name, std::string_view value);
bool valid_utf8(std::string_view text);

}  // namespace tovra::env
