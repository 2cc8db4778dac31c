#include "webshell/address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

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

std::expected<Address, std::string> parse_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid address: " + parsed.error().message());
  boost::urls::url url(*parsed);
  url.normalize();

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

}  // namespace webshell
