/*
 * Turns the command lists of commands.hpp into two separate structures: manifests that name
 * permissions, and a table that grants commands to windows and page contexts. The table is keyed
 * by the raw command names and does not go through the manifests' identifiers, so changing a
 * manifest leaves the grants as they are. A command added to either list gets its grants here with
 * no further edit, while its core permission also needs its plugin in core_plugins.
 */
#include "config/access_data.hpp"

#include <vector>

#include "config/commands.hpp"
#include "config/fatal.hpp"
#include "tovra/build_settings.hpp"

namespace tovra {
namespace {

webshell::PermissionEntry single_command_permission(std::string identifier, std::string_view command,
                                                    bool allow) {
  webshell::PermissionEntry entry;
  entry.identifier = std::move(identifier);
  (allow ? entry.allow : entry.deny).emplace_back(command);
  return entry;
}

// The "core:<plugin>" manifest: one allow- permission per command that the
// capability grants, all of them in its default set.
webshell::PermissionManifest core_plugin_manifest(std::string_view plugin) {
  // The closing bar ends the match at the full plugin name. For "app" the prefix is 11 characters,
  // so "plugin:app|bundle_type" yields "allow-bundle-type".
  const std::string prefix = "plugin:" + std::string(plugin) + "|";
  webshell::PermissionManifest manifest;
  std::vector<std::string> defaults;
  for (std::string_view command : core_commands) {
    if (!command.starts_with(prefix)) continue;
    std::string identifier = "allow-" + kebab_case(command.substr(prefix.size()));
    // The identifier is copied here because the next step moves it into the defaults.
    manifest.permissions.emplace(identifier, single_command_permission(identifier, command, true));
    defaults.push_back(std::move(identifier));
  }
  manifest.default_permissions = std::move(defaults);
  return manifest;
}

// "core" holds only a default set that gathers the plugins' default sets.
webshell::PermissionManifest core_manifest() {
  std::vector<std::string> defaults;
  // The part before ":default" must equal a manifest name given in permission_manifests, such as
  // "core:app".
  for (std::string_view plugin : core_plugins) defaults.push_back("core:" + std::string(plugin) + ":default");
  webshell::PermissionManifest manifest;
  manifest.default_permissions = std::move(defaults);
  return manifest;
}

webshell::RemoteContext remote_context(std::string text) {
  auto pattern = webshell::parse_url_pattern(text);
  // The dereference below relies on fatal_config not returning.
  if (!pattern) fatal_config("bad remote pattern " + text);
  return {std::move(*pattern), std::move(text)};
}

// The four grants every command gets, in this order: local pages, the
// service host, the second host, any sub-domain of the service domain.
std::vector<webshell::CapabilityEntry> grants() {
  const std::vector<std::string> windows{"main", "tovra-battle-*", "private-*"};
  const std::vector<webshell::PageContext> contexts{
      webshell::LocalContext{},
      remote_context("https://" + std::string(build::service_host)),
      remote_context("https://" + std::string(build::second_host)),
      remote_context("https://*." + std::string(build::service_domain)),
  };
  std::vector<webshell::CapabilityEntry> entries;
  for (const auto& context : contexts)
    entries.push_back({.scope = std::nullopt, .windows = windows, .webviews = {}, .context = context});
  return entries;
}

}  // namespace

std::string kebab_case(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

webshell::PermissionManifest app_manifest() {
  webshell::PermissionManifest manifest;
  for (std::string_view command : shell_commands) {
    const std::string kebab = kebab_case(command);
    // "tts_stop" yields "allow-tts-stop" and "deny-tts-stop"; the default set is left unassigned,
    // unlike in the core manifests.
    for (bool allow : {true, false}) {
      std::string identifier = (allow ? "allow-" : "deny-") + kebab;
      manifest.permissions.emplace(identifier, single_command_permission(identifier, command, allow));
    }
  }
  return manifest;
}

std::map<std::string, webshell::PermissionManifest> permission_manifests() {
  std::map<std::string, webshell::PermissionManifest> manifests;
  manifests.emplace(app_manifest_name, app_manifest());
  manifests.emplace("core", core_manifest());
  for (std::string_view plugin : core_plugins)
    manifests.emplace("core:" + std::string(plugin), core_plugin_manifest(plugin));
  return manifests;
}

webshell::CapabilityTable resolved_capability() {
  // Built once, since remote_context parses three patterns, then copied for each command: 20 shell
  // and 92 core commands with four entries each make 448 entries.
  const std::vector<webshell::CapabilityEntry> entries = grants();
  webshell::CapabilityTable table;
  for (std::string_view command : shell_commands) table.allowed.emplace(command, entries);
  for (std::string_view command : core_commands) table.allowed.emplace(command, entries);
  return table;
}

}  // namespace tovra
