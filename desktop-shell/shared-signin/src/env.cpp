#include "env.hpp"

#include <cstdlib>
#include <mutex>

namespace tovra::env {
namespace {

std::mutex& env_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string key(name);
  std::lock_guard guard(env_lock());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> get_utf8(std::string_view name) {
  auto value = get(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_set(std::string_view name) { return get(name).has_value(); }

bool set(std::string_view name, std::string_view value) {
  std::string key(name), text(value);
  if (key.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return false;
  std::lock_guard guard(env_lock());
  return ::setenv(key.c_str(), text.c_str(), 1) == 0;
}

}  // namespace tovra::env
