/*
 * Decides whether a calling page may run a command. parse_url_pattern splits a pattern text into
 * globs and exact parts; access_allowed looks up the command's entries and tests them against the
 * caller's context and labels, with url_pattern_match parsing a remote caller's address and
 * comparing it part by part. Pattern and address must therefore share one normal form: lower-case
 * scheme and host, and an empty port for the scheme's default.
 */
#include "webshell/acl.hpp"

#include <algorithm>
#include <charconv>

#include "webshell/address.hpp"

namespace webshell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

// No '*' is admitted, so url_pattern_match can compare schemes by equality, and "*://host" is no
// pattern.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::ranges::all_of(scheme, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Host names with optional '*' wildcards; no IP-literal brackets, no user info.
bool valid_hostname(std::string_view host) {
  if (host.empty()) return false;
  return std::ranges::all_of(host, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '*';
  });
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// Digits only; the scheme's default port becomes "" as it does in addresses.
std::optional<std::string> normal_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::string();
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign, a blank or '*' fails here, as does overflow. Leading zeros vanish below: "0443" for
  // https becomes "443" and then "".
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  std::string normal = std::to_string(value);
  if (normal == default_port(scheme)) return std::string();
  return normal;
}

// Takes the text up to the first of `stops` off the front of `rest`.
std::string_view take_until(std::string_view& rest, std::string_view stops) {
  // The stop character stays at the front of `rest`, where the caller tests which one it was.
  std::size_t end = rest.find_first_of(stops);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view head = rest.substr(0, end);
  rest.remove_prefix(end);
  return head;
}

std::string open_if_empty(std::string_view component) {
  return component.empty() ? std::string("*") : std::string(component);
}

bool context_matches(const PageContext& context, const Caller& caller) {
  if (std::holds_alternative<LocalContext>(context)) return caller.local;
  if (caller.local) return false;
  return url_pattern_match(std::get<RemoteContext>(context).pattern, caller.address);
}

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, label); });
}

bool entry_matches(const CapabilityEntry& entry, const Caller& caller) {
  if (!context_matches(entry.context, caller)) return false;
  // One label is enough: an entry that names a window covers any webview in it. With both lists
  // empty the entry matches nobody.
  return any_glob_matches(entry.webviews, caller.webview_label) ||
         any_glob_matches(entry.windows, caller.window_label);
}

bool any_entry_matches(const std::map<std::string, std::vector<CapabilityEntry>>& entries,
                       std::string_view command, const Caller& caller) {
  // Command names are exact keys, not globs; a command without entries matches nothing.
  auto found = entries.find(std::string(command));
  if (found == entries.end()) return false;
  return std::ranges::any_of(found->second,
                             [&](const CapabilityEntry& e) { return entry_matches(e, caller); });
}

}  // namespace

// Only the last '*' is ever widened, as earlier ones already took the shortest fit. "a*bc" on
// "abbc": '*' starts empty, 'c' fails at index 2, '*' takes one 'b', and "bc" then fits.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // Where the last '*' was seen, and the text position it currently stands for.
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // Tested before equality, so that a '*' in the text is not taken as its literal partner.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last '*' swallow one more character and try again from there.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over had no text to match: "ab" on "a" stops at p = 1 of 2.
  return p == pattern.size();
}

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, separator);
  if (!valid_scheme(scheme)) return std::nullopt;

  UrlPattern out;
  out.protocol = lower_ascii(scheme);
  std::string_view rest = text.substr(separator + 3);

  // An IPv6 literal such as "[::1]" is cut at its first ':' to "[", which valid_hostname refuses.
  std::string_view host = take_until(rest, ":/?#");
  if (!valid_hostname(host)) return std::nullopt;
  out.hostname = lower_ascii(host);

  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    // Needs the lower-case protocol set above, since default_port compares lower-case names.
    auto port = normal_port(take_until(rest, "/?#"), out.protocol);
    if (!port) return std::nullopt;
    out.port = std::move(*port);
  }

  std::string_view path = take_until(rest, "?#");
  out.pathname = path == "/" ? std::string("*") : open_if_empty(path);

  std::string_view search;
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    search = take_until(rest, "#");
  }
  out.search = open_if_empty(search);

  if (rest.starts_with('#')) rest.remove_prefix(1);
  out.hash = open_if_empty(rest);
  return out;
}

bool url_pattern_match(const UrlPattern& pattern, std::string_view address) {
  // Opaque origins ("null") and anything else that is no absolute address fail here.
  auto parsed = parse_address(address);
  if (!parsed) return false;
  if (parsed->scheme != pattern.protocol) return false;
  // An address without a host fails even against "*". "*.example.org" matches "a.b.example.org"
  // but not "example.org", because the dot is literal.
  if (!parsed->host || !glob_match(pattern.hostname, *parsed->host)) return false;
  if (parsed->port.value_or("") != pattern.port) return false;
  // An https caller known only by its origin has the path "/", so a pattern path such as "/app"
  // does not match it.
  if (!glob_match(pattern.pathname, parsed->path)) return false;
  if (!glob_match(pattern.search, parsed->query.value_or(""))) return false;
  return glob_match(pattern.hash, parsed->fragment.value_or(""));
}

bool access_allowed(const CapabilityTable& table, std::string_view command, const Caller& caller) {
  // Denials come first, so one matching denial outweighs any number of allowing entries.
  if (any_entry_matches(table.denied, command, caller)) return false;
  return any_entry_matches(table.allowed, command, caller);
}

}  // namespace webshell
