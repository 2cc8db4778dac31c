// Access-control data of the command channel and the check that uses it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace webshell {

// Shell-style glob, case-sensitive: '*' matches any run of characters, the
// empty run included; every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern made from a constructor text such as "https://*.example.org".
// Components left out of the text are open ("*") for path, query and
// fragment; the port is exact (empty means the scheme's default port only).
struct UrlPattern {
  std::string protocol;  // e.g. "https"
  std::string hostname;  // may hold '*' wildcards, e.g. "*.example.org"
  std::string port;      // "" for the default port
  std::string pathname;  // glob
  std::string search;    // glob, without "?"
  std::string hash;      // glob, without "#"
};

std::optional<UrlPattern> parse_url_pattern(std::string_view text);
// True when the address (an absolute URL text) matches the pattern.
bool url_pattern_match(const UrlPattern& pattern, std::string_view address);

struct LocalContext {};
struct RemoteContext {
  UrlPattern pattern;
  std::string text;  // what the pattern was made from
};
using PageContext = std::variant<LocalContext, RemoteContext>;

struct CapabilityEntry {
  std::optional<std::string> scope;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  PageContext context;
};

struct CapabilityTable {
  std::map<std::string, std::vector<CapabilityEntry>> allowed;  // by command name
  std::map<std::string, std::vector<CapabilityEntry>> denied;
  std::map<std::string, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
};

struct PermissionEntry {
  std::optional<unsigned> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<std::string>> scope_allow;
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionManifest {
  std::optional<std::vector<std::string>> default_permissions;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, std::vector<std::string>> permission_sets;
  std::optional<std::string> global_scope_schema;
};

// Who is calling: the engine's view of the calling page.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool local = false;     // a page served by the layer from the built-in front end
  std::string address;    // the calling page's origin or address (remote pages)
};

// True when the table admits `command` for `caller`.
bool access_allowed(const CapabilityTable& table, std::string_view command, const Caller& caller);

}  // namespace webshell
