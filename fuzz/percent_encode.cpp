// The percent-encoding of the hand-off address's query values: only
// unreserved characters and %XX (upper-case hex) come out, every unreserved
// byte stands for itself, and percent-decoding gives the input back.
#include "fuzz_support.hpp"
#include "net.hpp"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::string encoded = tovra::net::percent_encode_component(input);

  std::size_t expected_size = 0;
  for (char c : input) expected_size += unreserved(c) ? 1 : 3;
  FUZZ_CHECK(encoded.size() == expected_size);

  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      FUZZ_CHECK(unreserved(encoded[i]));
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size() && upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]));
    // Only bytes that need it are encoded.
    FUZZ_CHECK(!unreserved(static_cast<char>(fuzz::hex_value(encoded[i + 1]) * 16 + fuzz::hex_value(encoded[i + 2]))));
    i += 2;
  }

  auto decoded = fuzz::percent_decode(encoded);
  FUZZ_CHECK(decoded.has_value() && *decoded == input);
  return 0;
}
