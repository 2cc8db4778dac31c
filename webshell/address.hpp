// Addresses as the web engine reads them: the URL Standard's parser for an
// absolute address (no base), so that the shell and the engine always agree
// on an address's scheme, host and normal form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {

struct Address {
  std::string text;                 // normal form (the engine's href)
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // serialized host: lower-case ASCII domain, dotted IPv4, "[v6]", or the
                                    // opaque host of another scheme; empty for "file:///"; absent without "//"
  std::optional<std::string> port;  // absent when not given or the scheme's default
  std::string path;                 // the engine's pathname
  std::optional<std::string> query;     // without "?"; absent when there is no "?"
  std::optional<std::string> fragment;  // without "#"; absent when there is no "#"

  // The serialized origin: scheme "://" host [":" port] for the web schemes
  // (and a blob address's inner one), "null" for every opaque origin.
  std::string origin() const;
};

// Parses an absolute address (no base). Errors carry a short description
// that begins "invalid address: ".
std::expected<Address, std::string> parse_address(std::string_view text);

}  // namespace webshell
