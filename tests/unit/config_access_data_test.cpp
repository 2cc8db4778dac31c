#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/context.hpp"

namespace {

class BuiltinAccessData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { context_ = new webshell::Context(tovra::generate_context()); }
  static void TearDownTestSuite() { delete context_; }
  static const webshell::Context& context() { return *context_; }
  static webshell::Context* context_;
};
webshell::Context* BuiltinAccessData::context_ = nullptr;

// The shell's commands with the lengths of their allow permission identifiers.
const std::pair<const char*, std::size_t> kShellPermissions[] = {
    {"dovu_devtools", 19},         {"dovu_private_window", 25},    {"dovu_set_options", 22},
    {"tovra_app_ready", 21},       {"tovra_gate_open", 21},        {"tovra_gate_show", 21},
    {"tovra_open_app_window", 27}, {"tovra_open_window", 23},      {"tovra_signin_forget", 25},
    {"tovra_signin_forget_here", 30}, {"tovra_signin_mint", 23},   {"tovra_signin_share", 24},
    {"tovra_signin_state", 24},    {"tovra_update_begin", 24},     {"tovra_update_chunk", 24},
    {"tovra_update_install", 26},  {"tovra_window_ctl", 22},       {"tts_available", 19},
    {"tts_speak", 15},             {"tts_stop", 14},
};

TEST_F(BuiltinAccessData, ManifestNamesInByteOrder) {
  std::vector<std::string> names;
  for (const auto& [name, manifest] : context().manifests) names.push_back(name);
  const std::vector<std::string> expected{"__app-acl__", "core",          "core:app",       "core:event",
                                          "core:image",  "core:menu",     "core:path",      "core:resources",
                                          "core:tray",   "core:webview",  "core:window"};
  EXPECT_EQ(names, expected);
}

TEST_F(BuiltinAccessData, ShellManifestHasOneAllowAndOneDenyPerCommand) {
  const auto& manifest = context().manifests.at("__app-acl__");
  EXPECT_FALSE(manifest.default_permissions);
  EXPECT_TRUE(manifest.permission_sets.empty());
  EXPECT_FALSE(manifest.global_scope_schema);
  ASSERT_EQ(manifest.permissions.size(), 40u);

  for (const auto& [command, allow_length] : kShellPermissions) {
    std::string kebab = command;
    std::ranges::replace(kebab, '_', '-');
    const std::string allow_id = "allow-" + kebab, deny_id = "deny-" + kebab;
    EXPECT_EQ(allow_id.size(), allow_length) << command;

    ASSERT_TRUE(manifest.permissions.contains(allow_id)) << allow_id;
    ASSERT_TRUE(manifest.permissions.contains(deny_id)) << deny_id;
    const auto& allow = manifest.permissions.at(allow_id);
    const auto& deny = manifest.permissions.at(deny_id);
    EXPECT_EQ(allow.identifier, allow_id);
    EXPECT_EQ(allow.allow, std::vector<std::string>{command});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.identifier, deny_id);
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{command});
  }
  for (const auto& [id, entry] : manifest.permissions) {
    EXPECT_FALSE(entry.version) << id;
    EXPECT_FALSE(entry.description) << id;
    EXPECT_FALSE(entry.scope_allow) << id;
    EXPECT_FALSE(entry.scope_deny) << id;
    EXPECT_FALSE(entry.platforms) << id;
  }
  EXPECT_TRUE(manifest.permissions.contains("allow-tovra-signin-forget-here"));
}

TEST_F(BuiltinAccessData, CoreManifestsGrantExactlyTheCapabilitysCoreCommands) {
  const auto& core = context().manifests.at("core");
  ASSERT_TRUE(core.default_permissions);
  EXPECT_EQ(core.default_permissions->size(), 9u);
  EXPECT_TRUE(core.permissions.empty());

  std::set<std::string> granted;
  for (const auto& [name, manifest] : context().manifests) {
    if (!name.starts_with("core:")) continue;
    const std::string plugin = name.substr(5);
    EXPECT_NE(std::ranges::find(*core.default_permissions, name + ":default"), core.default_permissions->end())
        << name;
    ASSERT_TRUE(manifest.default_permissions) << name;
    for (const auto& id : *manifest.default_permissions) {
      ASSERT_TRUE(manifest.permissions.contains(id)) << name << " " << id;
      for (const auto& command : manifest.permissions.at(id).allow) {
        EXPECT_TRUE(command.starts_with("plugin:" + plugin + "|")) << command;
        granted.insert(command);
      }
    }
  }
  std::set<std::string> core_in_capability;
  for (const auto& [command, entries] : context().capability.allowed)
    if (command.starts_with("plugin:")) core_in_capability.insert(command);
  EXPECT_EQ(granted, core_in_capability);
}

TEST_F(BuiltinAccessData, CapabilityListsEveryCommandWithFourGrants) {
  const auto& table = context().capability;
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  ASSERT_EQ(table.allowed.size(), 112u);

  std::vector<std::string> names;
  for (const auto& [command, entries] : table.allowed) names.push_back(command);
  // Byte order, not locale order: the shell's dovu_ names, then the core ones, then the rest.
  EXPECT_TRUE(std::ranges::is_sorted(names, [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
  }));
  EXPECT_EQ(names.front(), "dovu_devtools");
  EXPECT_EQ(names[3], "plugin:app|bundle_type");
  EXPECT_EQ(names.back(), "tts_stop");
  for (const auto& [command, allow_length] : kShellPermissions) EXPECT_TRUE(table.allowed.contains(command)) << command;

  const std::vector<std::string> windows{"main", "tovra-battle-*", "private-*"};
  const char* remote_texts[] = {"https://app.tovra.ir", "https://www.tovra.ir", "https://*.tovra.ir"};
  for (const auto& [command, entries] : table.allowed) {
    ASSERT_EQ(entries.size(), 4u) << command;
    EXPECT_TRUE(std::holds_alternative<webshell::LocalContext>(entries[0].context)) << command;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(entries[i].windows, windows) << command;
      EXPECT_TRUE(entries[i].webviews.empty()) << command;
      EXPECT_FALSE(entries[i].scope) << command;
      if (i == 0) continue;
      const auto* remote = std::get_if<webshell::RemoteContext>(&entries[i].context);
      ASSERT_NE(remote, nullptr) << command;
      EXPECT_EQ(remote->text, remote_texts[i - 1]) << command;
      EXPECT_EQ(remote->pattern.pathname, "*");
      EXPECT_EQ(remote->pattern.search, "*");
      EXPECT_EQ(remote->pattern.hash, "*");
    }
  }
}

TEST_F(BuiltinAccessData, CorePluginCommandCounts) {
  const std::pair<const char*, std::size_t> expected[] = {
      {"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22}, {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  for (const auto& [plugin, count] : expected) {
    const std::string prefix = "plugin:" + std::string(plugin) + "|";
    auto n = std::ranges::count_if(context().capability.allowed,
                                   [&](const auto& kv) { return kv.first.starts_with(prefix); });
    EXPECT_EQ(std::size_t(n), count) << plugin;
  }
  // Pages never move, size, retitle or close a window through the core plugins.
  for (const char* command : {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_size",
                              "plugin:window|show", "plugin:webview|create_webview"})
    EXPECT_FALSE(context().capability.allowed.contains(command)) << command;
}

}  // namespace
