// URL patterns of the capability and their match. The input is a pattern
// text, a line feed, then an address. Checked: the parsed pattern is in its
// normal form; a match does not depend on how the address is written; an
// exact host admits that host only and "*.example" only names ending in
// ".example"; the glob agrees with a plain reference matcher.
#include <vector>

#include "fuzz_support.hpp"
#include "webshell/acl.hpp"
#include "webshell/address.hpp"

namespace {

bool has_upper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Dynamic programming over (pattern, text) prefixes: obviously right, slow.
bool reference_glob(std::string_view pattern, std::string_view text) {
  std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
  m[0][0] = true;
  for (std::size_t p = 1; p <= pattern.size(); ++p) {
    for (std::size_t t = 0; t <= text.size(); ++t) {
      if (pattern[p - 1] == '*')
        m[p][t] = m[p - 1][t] || (t > 0 && m[p][t - 1]);
      else
        m[p][t] = t > 0 && m[p - 1][t - 1] && pattern[p - 1] == text[t - 1];
    }
  }
  return m[pattern.size()][text.size()];
}

void check_pattern(const webshell::UrlPattern& pattern) {
  FUZZ_CHECK(!pattern.protocol.empty() && !has_upper(pattern.protocol));
  FUZZ_CHECK(!pattern.hostname.empty() && !has_upper(pattern.hostname));
  if (!pattern.port.empty()) FUZZ_CHECK(pattern.port == "0" || pattern.port.front() != '0');
  FUZZ_CHECK(!pattern.pathname.empty() && !pattern.search.empty() && !pattern.hash.empty());
}

void check_host_rule(const webshell::UrlPattern& pattern, const webshell::Address& address) {
  const std::string& wanted = pattern.hostname;
  const std::string& host = *address.host;
  if (wanted.find('*') == std::string::npos) {
    FUZZ_CHECK(host == wanted);
  } else if (wanted.starts_with("*.") && wanted.find('*', 1) == std::string::npos) {
    // "*" may stand for nothing, so ".example" itself matches too; a
    // lookalike such as "evilexample" never does.
    std::string_view suffix = std::string_view(wanted).substr(1);
    FUZZ_CHECK(host.ends_with(suffix));
  }
}

// A pattern of the address's own scheme and host (written as the pattern
// grammar allows) admits it. Pattern hosts are lower case; the opaque host
// of another scheme keeps its case and is left out here.
void check_own_origin_admitted(const webshell::Address& address) {
  if (has_upper(*address.host)) return;
  std::string text = address.scheme + "://" + *address.host;
  if (address.port) text += ":" + *address.port;
  auto own = webshell::parse_url_pattern(text);
  if (!own || own->hostname.find('*') != std::string::npos) return;
  FUZZ_CHECK(webshell::url_pattern_match(*own, address.text));

  auto any_host = webshell::parse_url_pattern(address.scheme + "://*");
  FUZZ_CHECK(any_host.has_value());
  FUZZ_CHECK(webshell::url_pattern_match(*any_host, address.text) == !address.port.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  std::size_t line_end = input.find('\n');
  std::string_view pattern_text = input.substr(0, line_end);
  std::string_view address_text = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  if (pattern_text.size() <= 64 && address_text.size() <= 64)
    FUZZ_CHECK(webshell::glob_match(pattern_text, address_text) == reference_glob(pattern_text, address_text));

  auto pattern = webshell::parse_url_pattern(pattern_text);
  auto address = webshell::parse_address(address_text);
  if (address && address->host) check_own_origin_admitted(*address);
  if (!pattern) return 0;
  check_pattern(*pattern);

  bool matched = webshell::url_pattern_match(*pattern, address_text);
  if (!address) {
    FUZZ_CHECK(!matched);
    return 0;
  }
  FUZZ_CHECK(matched == webshell::url_pattern_match(*pattern, address->text));
  if (matched) {
    FUZZ_CHECK(address->host.has_value());
    check_host_rule(*pattern, *address);
  }
  return 0;
}
