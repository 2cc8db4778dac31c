/*
 * Trims white space from both ends of UTF-8 text by moving two byte offsets inward, one whole
 * character at a time. Each step decodes the character at that edge and stops at the first that is
 * malformed or not white space.
 */
#include "unicode.hpp"

#include <cstddef>
#include <optional>

namespace tovra::net {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct Decoded {
  char32_t code;
  std::size_t length;
};

// The character that starts at `at`, when it is well-formed UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // Must precede the loop below, which reads up to `length - 1` bytes past `at`.
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // Keeps the lead byte's payload bits: for E3 80 80 the mask is 0x0F, leaving 3, and the loop
  // builds 0x3000.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  return Decoded{code, length};
}

// Start of the character that ends just before `end`, when it is well-formed.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Backs over continuation bytes, four bytes at most; `end` must be above 0.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto decoded = decode_at(text, start);
  // Rejects a stray continuation byte: in "A" then 0x80, the character found ends one byte short
  // of `end`.
  if (!decoded || start + decoded->length != end) return std::nullopt;
  return decoded;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (!decoded || !is_white_space(decoded->code)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto decoded = decode_before(text, end);
    if (!decoded || !is_white_space(decoded->code)) break;
    end -= decoded->length;
  }
  // The view borrows the caller's storage; all-blank text gives an empty one.
  return text.substr(begin, end - begin);
}

}  // namespace tovra::net
