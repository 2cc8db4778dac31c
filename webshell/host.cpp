#include "webshell/host.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <unicode/uidna.h>

#include "webshell/text.hpp"

namespace webshell {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- IPv4

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values past
// 2^32 are kept saturated: they fail later as too large, never here, so
// that a host whose last part is such a number still counts as a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kSaturated = std::uint64_t(1) << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_digit_value(c);
    if (digit < 0 || unsigned(digit) >= radix) return std::nullopt;
    value = value * radix + unsigned(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// A domain whose last dotted part (a trailing empty one dropped) is a
// number is read as an IPv4 address, or fails.
bool ends_in_a_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, HostError> parse_ipv4(std::string_view input) {
  if (input.ends_with('.')) input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == numbers.size()) return std::unexpected(HostError::invalid_ipv4);
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(HostError::invalid_ipv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(HostError::invalid_ipv4);
  std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t(1) << (8 * (5 - count)))) return std::unexpected(HostError::invalid_ipv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::uint32_t(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---------------------------------------------------------------- IPv6

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6& address, std::size_t& piece) {
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_ascii_digit(input[pointer])) return false;
    int value = -1;
    while (pointer < input.size() && is_ascii_digit(input[pointer])) {
      int digit = input[pointer] - '0';
      if (value == 0) return false;  // no leading zeros
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++pointer;
    }
    address[piece] = std::uint16_t(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::expected<Ipv6, HostError> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  auto fail = std::unexpected(HostError::invalid_ipv6);

  if (at(0) == ':') {
    if (at(1) != ':') return fail;
    pointer += 2;
    compress = ++piece;
  }
  while (pointer < input.size()) {
    if (piece == 8) return fail;
    if (input[pointer] == ':') {
      if (compress) return fail;
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && pointer < input.size() && hex_digit_value(input[pointer]) >= 0) {
      value = value * 0x10 + unsigned(hex_digit_value(input[pointer]));
      ++pointer, ++length;
    }
    if (pointer < input.size() && input[pointer] == '.') {
      if (length == 0) return fail;
      pointer -= length;
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece)) return fail;
      break;
    }
    if (pointer < input.size() && input[pointer] == ':') {
      ++pointer;
      if (pointer >= input.size()) return fail;
    } else if (pointer < input.size()) {
      return fail;
    }
    address[piece++] = std::uint16_t(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) best = end - i, compress = i;
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (address[i] >> shift) & 0xF;
      if (digit || started || shift == 0) out += kHex[digit], started = true;
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------- domains

// UTS #46 with the options of the URL Standard: no hyphen rules, the Bidi
// and joiner rules on, no STD3 rules, non-transitional, no DNS lengths.
// The engine in this process uses the same ICU with the same options.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();  // one shared, immutable instance for the life of the process
  return idna;
}

// Errors that only the options turned off above would report.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, HostError> icu_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::unexpected(HostError::invalid_domain);
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                            int32_t(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(std::size_t(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
      return std::unexpected(HostError::invalid_domain);
    out.resize(std::size_t(length));
    return out;
  }
  return std::unexpected(HostError::invalid_domain);
}

// A label that begins with "xn--" must be checked as Punycode, even in an
// otherwise plain ASCII name.
bool has_ace_label(std::string_view domain) {
  for (std::size_t start = 0; start + 4 <= domain.size();) {
    std::string_view label = domain.substr(start, 4);
    if ((label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-') return true;
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

// Plain ASCII names are the common case: UTS #46 only lower-cases them. One
// pass lower-cases and checks; nothing when the name needs ICU.
std::optional<std::string> plain_ascii_domain(std::string_view domain, bool& forbidden) {
  std::string out(domain);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    forbidden |= is_forbidden_domain_point(byte);
  }
  if (has_ace_label(out)) return std::nullopt;
  return out;
}

std::expected<std::string, HostError> domain_to_ascii(std::string_view domain) {
  bool forbidden = false;
  std::optional<std::string> ascii = plain_ascii_domain(domain, forbidden);
  if (!ascii) {
    auto mapped = icu_to_ascii(domain);
    if (!mapped) return mapped;
    forbidden = false;
    for (char c : *mapped) forbidden |= is_forbidden_domain_point(static_cast<unsigned char>(c));
    ascii = std::move(*mapped);
  }
  if (ascii->empty()) return std::unexpected(HostError::invalid_domain);
  if (forbidden) return std::unexpected(HostError::forbidden_point);
  return std::move(*ascii);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    int high = -1, low = -1;
    if (input[i] == '%' && i + 2 < input.size() && (high = hex_digit_value(input[i + 1])) >= 0 &&
        (low = hex_digit_value(input[i + 2])) >= 0) {
      out += char(high * 16 + low);
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::expected<std::string, HostError> parse_opaque_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    auto byte = static_cast<unsigned char>(c);
    if (is_forbidden_host_point(byte)) return std::unexpected(HostError::forbidden_point);
    if (byte < 0x20 || byte > 0x7E)
      append_percent_encoded(out, byte);
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string_view host_error_text(HostError error) {
  switch (error) {
    case HostError::invalid_ipv6: return "bad IPv6 address";
    case HostError::invalid_ipv4: return "bad IPv4 address";
    case HostError::invalid_domain: return "bad domain";
    case HostError::forbidden_point: return "forbidden character in host";
    case HostError::invalid_encoding: return "host is not UTF-8";
  }
  return "bad host";
}

namespace {

constexpr std::array<std::uint8_t, 256> make_forbidden_table() {
  std::array<std::uint8_t, 256> table{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[static_cast<unsigned char>(c)] = 3;
  for (int c = 0; c < 0x20; ++c) table[c] |= 2;
  table['%'] |= 2;
  table[0x7F] |= 2;
  return table;
}
constexpr auto kForbidden = make_forbidden_table();  // 1: host, 2: domain

}  // namespace

bool is_forbidden_host_point(unsigned char c) { return kForbidden[c] & 1; }

bool is_forbidden_domain_point(unsigned char c) { return kForbidden[c] & 2; }

std::expected<std::string, HostError> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(HostError::invalid_ipv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (!is_utf8(decoded)) return std::unexpected(HostError::invalid_encoding);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (!ends_in_a_number(*ascii)) return ascii;
  auto ipv4 = parse_ipv4(*ascii);
  if (!ipv4) return std::unexpected(ipv4.error());
  return serialize_ipv4(*ipv4);
}

}  // namespace webshell
