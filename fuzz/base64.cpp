// The lenient base64 decoder of installer chunks. Three properties: the
// encoding of any bytes (padded or not, broken into lines) decodes back to
// them; any text it accepts yields exactly six bits per alphabet character
// before the first '=', whole bytes only; and its bytes are those of the
// rules taken one character at a time (its fast paths take blocks).
#include <optional>
#include <vector>

#include "fuzz_support.hpp"
#include "src/main/update.hpp"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int six_bits(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The rules, one character at a time; nothing for a text they refuse.
std::optional<std::vector<std::uint8_t>> decode_by_the_rules(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t pending = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (blank(c)) continue;
    if (!in_alphabet(c)) return std::nullopt;
    pending = (pending << 6) | std::uint32_t(six_bits(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(pending >> bits));
      pending &= (1u << bits) - 1;
    }
  }
  return out;
}

void check_round_trip(std::string_view bytes, std::string_view encoded) {
  auto decoded = tovra::decode_lenient_base64(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == bytes);
}

// Blanks where a page's encoder or a careless copy would put them.
std::string with_line_breaks(std::string_view encoded, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0 && i % width == 0) out += (i / width) % 2 ? "\r\n" : " \t";
    out += encoded[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);

  std::string encoded = fuzz::base64_encode(input);
  check_round_trip(input, encoded);
  std::string unpadded = encoded.substr(0, encoded.find('='));
  check_round_trip(input, unpadded);
  std::size_t width = size == 0 ? 4 : 1 + data[0] % 76;
  check_round_trip(input, with_line_breaks(encoded, width));

  auto decoded = tovra::decode_lenient_base64(input);
  std::string_view before_padding = input.substr(0, input.find('='));
  std::size_t digits = 0;
  bool clean = true;
  for (char c : before_padding) {
    if (in_alphabet(c))
      ++digits;
    else if (!blank(c))
      clean = false;
  }
  FUZZ_CHECK(decoded.has_value() == clean);
  if (decoded) FUZZ_CHECK(decoded->size() == digits * 6 / 8);
  auto expected = decode_by_the_rules(input);
  FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (decoded) FUZZ_CHECK(*decoded == *expected);
  return 0;
}
