// The permission manifests and the resolved capability of the built-in
// configuration.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "webshell/acl.hpp"

namespace tovra {

inline constexpr std::string_view app_manifest_name = "__app-acl__";

// The shell's own manifest: an allow- and a deny- permission per command.
webshell::PermissionManifest app_manifest();

// Every manifest by name: the shell's own, "core" and the nine "core:" ones.
std::map<std::string, webshell::PermissionManifest> permission_manifests();

// Every shell and core command, granted to the shell's window labels on its
// local pages and on https pages of the service domain.
webshell::CapabilityTable resolved_capability();

}  // namespace tovra
