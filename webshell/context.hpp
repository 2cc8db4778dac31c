// The compiled-in configuration that the application is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "webshell/acl.hpp"

namespace webshell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build metadata
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct RgbaImage {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// One page of the local front end, stored Brotli-compressed.
struct Asset {
  std::vector<std::uint8_t> brotli;
  std::string mime_type;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;  // package icon files
  std::optional<std::string> csp;
  std::optional<std::string> dev_url;
  bool global_page_api = true;
  PackageInfo package;
  RgbaImage default_window_icon;
  std::map<std::string, Asset> assets;  // by path, e.g. "/index.html"
  std::map<std::string, PermissionManifest> manifests;
  CapabilityTable capability;
};

// Unpacks a Brotli buffer; nothing when it is damaged.
std::optional<std::string> brotli_unpack(const std::vector<std::uint8_t>& packed);

}  // namespace webshell
