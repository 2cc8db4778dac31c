// JavaScript string literals of the initialization scripts. A small reader
// of double-quoted JavaScript string literals (strict mode) reads the output
// back: for valid UTF-8 it must give the input again; for any input the
// output is one well-formed literal of valid UTF-8 without a raw line
// terminator, so nothing of the text can end the literal early.
#include <optional>

#include "fuzz_support.hpp"
#include "src/main/literal.hpp"

namespace {

bool line_terminator_at(std::string_view text, std::size_t i) {
  if (text[i] == '\n' || text[i] == '\r') return true;
  // U+2028 and U+2029
  return text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9";
}

// The text a strict-mode engine reads from `source`, which must be exactly
// one double-quoted literal; nothing when it would be a syntax error or
// would hold a lone surrogate.
std::optional<std::string> read_js_literal(std::string_view source) {
  if (source.size() < 2 || source.front() != '"' || source.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < source.size(); ++i) {
    char c = source[i];
    if (c == '"') return std::nullopt;  // the literal would end here
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= source.size()) return std::nullopt;  // escapes the closing quote
    char e = source[++i];
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 't': out += '\t'; continue;
      case 'r': out += '\r'; continue;
      case 'n': out += '\n'; continue;
      case '0':
        // "\0" followed by a digit is an octal escape, refused in strict code.
        if (source[i + 1] >= '0' && source[i + 1] <= '9') return std::nullopt;
        out += '\0';
        continue;
      case 'u': break;
      default: return std::nullopt;  // the writer produces no other escape
    }
    if (source[++i] != '{') return std::nullopt;
    char32_t code = 0;
    std::size_t digits = 0;
    while (i + 1 < source.size() - 1 && source[i + 1] != '}') {
      int value = fuzz::hex_value(source[++i]);
      if (value < 0 || (source[i] >= 'A' && source[i] <= 'F')) return std::nullopt;  // lower case only
      code = code * 16 + static_cast<char32_t>(value);
      if (code > 0x10FFFF) return std::nullopt;
      ++digits;
    }
    if (digits == 0 || source[++i] != '}') return std::nullopt;
    if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
    fuzz::append_utf8(out, code);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::string written = tovra::literal(input);

  FUZZ_CHECK(fuzz::strict_utf8(written));
  for (std::size_t i = 0; i < written.size(); ++i) {
    FUZZ_CHECK(!line_terminator_at(written, i));
    FUZZ_CHECK(static_cast<unsigned char>(written[i]) >= 0x20 && written[i] != 0x7F);
  }

  auto read_back = read_js_literal(written);
  FUZZ_CHECK(read_back.has_value());
  if (fuzz::strict_utf8(input)) FUZZ_CHECK(*read_back == input);
  return 0;
}
