// Addresses as the layer understands them: RFC 3986 parsing with the
// normalisation a browser applies to web addresses (lower-case scheme and
// host, default port dropped, "/" as the path of an http(s) address with none).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

struct Address {
  std::string text;                 // normal form, written back by the parser
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case for domain names; absent without authority
  std::optional<std::string> port;  // absent when not given or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // scheme "://" host [":" port], or "null" when the address has no host.
  std::string origin() const;
};

// Parses an absolute address (no base). Errors carry a short description.
std::expected<Address, std::string> parse_address(std::string_view text);

}  // namespace webshell
