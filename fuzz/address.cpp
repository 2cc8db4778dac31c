// The address parser. Its normal form is a fixed point: parsing it again
// gives the same address, part by part; the parts keep the promises of the
// header (lower-case scheme and host, no default port, "/" as the least path
// of a web address); and normalising never turns an encoded delimiter of the
// query or fragment ("%26") into a real one ("&").
#include <boost/url/parse.hpp>

#include "fuzz_support.hpp"
#include "webshell/address.hpp"

namespace {

bool has_upper(std::string_view text) {
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The delimiters of a query or fragment, in order.
std::string delimiters(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos) out += c;
  return out;
}

void check_delimiters_kept(std::string_view input, const webshell::Address& address) {
  auto raw = boost::urls::parse_uri(input);
  if (!raw) return;
  if (raw->has_query()) FUZZ_CHECK(address.query && delimiters(raw->encoded_query()) == delimiters(*address.query));
  if (raw->has_fragment())
    FUZZ_CHECK(address.fragment && delimiters(raw->encoded_fragment()) == delimiters(*address.fragment));
}

void check_parts(const webshell::Address& address) {
  FUZZ_CHECK(!address.scheme.empty() && !has_upper(address.scheme));
  if (address.host) FUZZ_CHECK(!address.host->empty() && !has_upper(*address.host));
  if (address.port) {
    const std::string& port = *address.port;
    FUZZ_CHECK(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(port == "0" || port.front() != '0');
    FUZZ_CHECK(std::stoul(port) <= 65535);
    FUZZ_CHECK(port != default_port(address.scheme));
  }
  if (web_scheme(address.scheme)) {
    FUZZ_CHECK(address.host.has_value());
    FUZZ_CHECK(address.path.starts_with('/'));
  }
  std::string origin = address.origin();
  if (address.host) {
    FUZZ_CHECK(origin == address.scheme + "://" + *address.host + (address.port ? ":" + *address.port : ""));
  } else {
    FUZZ_CHECK(origin == "null");
  }
  FUZZ_CHECK(address.text.starts_with(address.scheme + ":"));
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
  check_delimiters_kept(input, *address);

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
