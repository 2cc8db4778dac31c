#include "webshell/address.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace webshell {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::string_view default_port;
};

// Schemes whose addresses always name a host, as browsers treat them.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""}}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

// RFC 3986 5.2.4 on the encoded path, with "%2e" read as "." as browsers
// do. Percent-encodings stay as they are.
std::string remove_dot_segments(std::string_view path) {
  auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_dot_dot = [&](std::string_view s) {
    for (std::string_view first : {".", "%2e", "%2E"})
      if (s.starts_with(first) && is_dot(s.substr(first.size()))) return true;
    return false;
  };
  std::vector<std::string_view> kept;
  for (std::size_t start = 1;;) {  // after the leading "/"
    std::size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
    if (is_dot_dot(segment)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (is_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto segment : kept) out.append("/").append(segment);
  return out.empty() ? "/" : out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

}  // namespace

std::string Address::origin() const {
  if (!host || host->empty()) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + *port;
  return out;
}

namespace {

std::expected<Address, std::string> parse_once(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid address: " + parsed.error().message());
  // Boost.URL 1.81 takes "https://h:.x/" as host h, empty port, path ".x/"
  // (and "https://1.2.3.4a/" as host 1.2.3.4); written back, or read by the
  // engine, that names another host. After an authority a path starts with "/".
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
    return std::unexpected(std::string("invalid address: bad authority"));
  boost::urls::url url(*parsed);
  // Boost.URL 1.81's normalize() also decodes reserved characters ("%2F" to
  // "/", "%26" to "&") in the path and query, which changes what an address
  // names; only the scheme and the authority are normalised by it.
  url.normalize_scheme();
  url.normalize_authority();

  Address out;
  out.scheme = lower_ascii(url.scheme());
  const SpecialScheme* special = special_scheme(out.scheme);

  if (url.has_authority()) {
    std::string host = lower_ascii(std::string_view(url.encoded_host()));
    if (!host.empty()) out.host = host;
    if (url.has_port()) {
      std::string_view port = url.port();
      unsigned value = 0;
      if (!port.empty()) {
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value > 65535)
          return std::unexpected(std::string("invalid address: bad port"));
        // Leading zeros are not part of the normal form.
        std::string normal = std::to_string(value);
        if (!special || normal != special->default_port) out.port = normal;
      }
    }
  }
  if (special && special->name != "file" && !out.host)
    return std::unexpected(std::string("invalid address: missing host"));

  out.path = std::string(url.encoded_path());
  if (url.has_authority() && out.path.starts_with('/')) out.path = remove_dot_segments(out.path);
  if (special && out.path.empty()) out.path = "/";
  if (url.has_query()) out.query = std::string(url.encoded_query());
  if (url.has_fragment()) out.fragment = std::string(url.encoded_fragment());

  // Write the normal form back from the parts.
  std::string normal = out.scheme + ":";
  if (url.has_authority()) {
    normal += "//";
    if (url.has_userinfo()) normal += std::string(url.encoded_userinfo()) + "@";
    normal += out.host.value_or("");
    if (out.port) normal += ":" + *out.port;
  }
  normal += out.path;
  if (out.query) normal += "?" + *out.query;
  if (out.fragment) normal += "#" + *out.fragment;
  out.text = std::move(normal);
  return out;
}

}  // namespace

std::expected<Address, std::string> parse_address(std::string_view text) {
  auto address = parse_once(text);
  if (!address) return address;
  // The normal form is what goes on to the engine: it must name the same
  // address when read again. A decoded host can fail that (Boost.URL reads
  // "p://1.2.3.4%2e5" back as an IPv4 host with a path after it).
  auto again = parse_once(address->text);
  if (!again || again->text != address->text || again->host != address->host || again->port != address->port ||
      again->path != address->path || again->query != address->query || again->fragment != address->fragment)
    return std::unexpected(std::string("invalid address: no stable normal form"));
  return address;
}

}  // namespace webshell
