/*
 * Walks a text once, front to back: ASCII goes through ascii_escape, longer UTF-8 sequences are
 * copied whole unless they can break a line, and a byte that starts no valid sequence becomes a
 * hex escape.
 */
#include "webshell/log_text.hpp"

#include <cstdint>
#include <cstdio>

#include "webshell/text.hpp"

namespace webshell {
namespace {

std::string hex_byte(unsigned char byte) {
  char out[5];
  std::snprintf(out, sizeof out, "\\x%02X", byte);
  return out;
}

std::string ascii_escape(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0x1B: return "\\e";
    // Doubled, so that a backslash and an n in the text cannot pass for an escaped line break.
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
    // Tested between pieces, so no escape is split and the last one may overrun: with a limit of
    // 3, a, b and a line break count 4, and a further byte then brings the dots.
    if (chars >= max_chars) return out + "...";
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      std::string piece = ascii_escape(c);
      out += piece;
      chars += piece.size();
      ++at;
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = utf8_sequence_length(bytes + at, bytes + text.size());
    if (length == 0) {
      out += hex_byte(c);
      chars += 4;
      // One byte only, as the next may start a valid sequence.
      ++at;
      continue;
    }
    char32_t code = utf8_code_point(bytes + at, length);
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
