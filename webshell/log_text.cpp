#include "webshell/log_text.hpp"

#include <cstdint>
#include <cstdio>

namespace webshell {
namespace {

std::string hex_byte(unsigned char byte) {
  char out[5];
  std::snprintf(out, sizeof out, "\\x%02X", byte);
  return out;
}

// Length of the well-formed UTF-8 sequence at `at` and its code point; 0 when there is none.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + k) & 0x3F);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
  return length;
}

std::string ascii_escape(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0x1B: return "\\e";
    case '\\': return "\\\\";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return hex_byte(c);
  return std::string(1, static_cast<char>(c));
}

// C1 controls (NEL among them) and the two separators break or rewrite lines too.
bool unprintable(char32_t code) { return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029; }

}  // namespace

std::string loggable(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (chars >= max_chars) return out + "...";
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      std::string piece = ascii_escape(c);
      out += piece;
      chars += piece.size();
      ++at;
      continue;
    }
    char32_t code = 0;
    std::size_t length = decode_utf8(text, at, code);
    if (length == 0) {
      out += hex_byte(c);
      chars += 4;
      ++at;
      continue;
    }
    if (unprintable(code)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(code));
      out += escaped;
      chars += std::string_view(escaped).size();
    } else {
      out.append(text.substr(at, length));
      ++chars;
    }
    at += length;
  }
  return out;
}

}  // namespace webshell
