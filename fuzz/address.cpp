// The address parser. Its normal form is a fixed point: parsing it again
// gives the same address, part by part. The parts keep the promises of the
// header: lower-case scheme, no default port, a web address always has a
// host (a file address may have the empty one) and a path that starts with
// "/", no host holds a code point that hosts may not hold, and the normal
// form is printable ASCII.
#include "fuzz_support.hpp"
#include "webshell/address.hpp"
#include "webshell/host.hpp"

namespace {

bool has_upper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

bool printable_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

void check_host(const webshell::Address& address) {
  bool special = special_scheme(address.scheme);
  if (special) FUZZ_CHECK(address.host.has_value());
  if (special && address.scheme != "file") FUZZ_CHECK(!address.host->empty());
  if (!address.host) return;
  const std::string& host = *address.host;
  if (host.starts_with('[')) {
    FUZZ_CHECK(host.size() > 2 && host.back() == ']');
    FUZZ_CHECK(host.find_first_not_of("0123456789abcdef:", 1) == host.size() - 1);
    return;
  }
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(!webshell::is_forbidden_host_point(byte));
    if (special) FUZZ_CHECK(!webshell::is_forbidden_domain_point(byte));
  }
  if (special) FUZZ_CHECK(!has_upper(host));
}

void check_parts(const webshell::Address& address) {
  FUZZ_CHECK(!address.scheme.empty() && !has_upper(address.scheme));
  FUZZ_CHECK(address.text.starts_with(address.scheme + ":"));
  FUZZ_CHECK(printable_ascii(address.text));
  check_host(address);
  if (address.port) {
    const std::string& port = *address.port;
    FUZZ_CHECK(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(port == "0" || port.front() != '0');
    FUZZ_CHECK(std::stoul(port) <= 65535);
    FUZZ_CHECK(port != default_port(address.scheme));
  }
  if (special_scheme(address.scheme)) FUZZ_CHECK(address.path.starts_with('/'));
  std::string origin = address.origin();
  if (!default_port(address.scheme).empty()) {
    FUZZ_CHECK(origin == address.scheme + "://" + *address.host + (address.port ? ":" + *address.port : ""));
  } else if (address.scheme != "blob") {
    FUZZ_CHECK(origin == "null");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  auto address = webshell::parse_address(input);
  if (!address) {
    FUZZ_CHECK(address.error().starts_with("invalid address: "));
    return 0;
  }
  check_parts(*address);

  auto again = webshell::parse_address(address->text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->text == address->text);
  FUZZ_CHECK(again->scheme == address->scheme);
  FUZZ_CHECK(again->host == address->host);
  FUZZ_CHECK(again->port == address->port);
  FUZZ_CHECK(again->path == address->path);
  FUZZ_CHECK(again->query == address->query);
  FUZZ_CHECK(again->fragment == address->fragment);
  return 0;
}
