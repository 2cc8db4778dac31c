// Hosts of addresses, read the way the web engine reads them: domains go
// through UTS #46 to their ASCII form, numbers in any of the IPv4 spellings
// become dotted quads, IPv6 addresses are compressed, and the hosts of other
// schemes stay opaque text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace webshell {

enum class HostError {
  invalid_ipv6,
  invalid_ipv4,
  invalid_domain,     // refused by domain to ASCII (UTS #46)
  forbidden_point,    // a code point no host may hold
  invalid_encoding,   // percent-decoding left bytes that are not UTF-8
};

std::string_view host_error_text(HostError error);

// Parses the text between "//" (and any userinfo) and the port or path into
// its serialized form. `special` is true for the web schemes and file, whose
// hosts are domains or IP addresses; other schemes have opaque hosts. An
// empty input is an empty host for opaque hosts only; callers decide before.
std::expected<std::string, HostError> parse_host(std::string_view input, bool special);

// A code point that no host may hold (the opaque-host rule) and the larger
// set that no domain may hold.
bool is_forbidden_host_point(unsigned char c);
bool is_forbidden_domain_point(unsigned char c);

}  // namespace webshell
