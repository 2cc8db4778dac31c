#include "config/context.hpp"

#include "config/access_data.hpp"
#include "config/embedded.hpp"
#include "config/fatal.hpp"
#include "config/semver.hpp"
#include "tovra/build_settings.hpp"

namespace tovra {
namespace {

constexpr std::string_view product_name = "Tovra-materials";
constexpr std::string_view version_text = "1.0.0";
constexpr std::string_view icon_folder = "panels/materials/desktop-icons/";
constexpr std::string_view icon_files[] = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png",
                                           "icon.ico"};
constexpr unsigned window_icon_side = 32;

webshell::SemVer package_version() {
  auto version = parse_semver(version_text);
  if (!version) fatal_config("bad version: " + version.error());
  return *version;
}

webshell::RgbaImage default_window_icon() {
  constexpr std::size_t expected_size = std::size_t(window_icon_side) * window_icon_side * 4;
  if (tovra_icon32_rgba_size != expected_size) fatal_config("window icon is not 32x32 RGBA");
  return {.width = window_icon_side,
          .height = window_icon_side,
          .rgba = {tovra_icon32_rgba, tovra_icon32_rgba + tovra_icon32_rgba_size}};
}

std::map<std::string, webshell::Asset> frontend_assets() {
  webshell::Asset index{.brotli = {tovra_frontend_index_br, tovra_frontend_index_br + tovra_frontend_index_br_size},
                        .mime_type = "text/html"};
  std::map<std::string, webshell::Asset> assets;
  assets.emplace("/index.html", std::move(index));
  return assets;
}

}  // namespace

webshell::Context generate_context() {
  webshell::Context context;
  context.product_name = product_name;
  context.version = version_text;
  context.identifier = build::app_identifier;
  context.frontend_dist = "../dist-stub";
  for (std::string_view file : icon_files) context.icons.push_back(std::string(icon_folder) + std::string(file));
  context.csp = std::nullopt;
  context.dev_url = std::nullopt;
  context.global_page_api = true;

  const webshell::SemVer version = package_version();
  context.manifests = permission_manifests();
  context.capability = resolved_capability();
  context.package = {.name = std::string(product_name),
                     .version = version,
                     .authors = "Tovra",
                     .description = "Tovra desktop standalone \u2014 materials",
                     .program_name = std::string(build::executable_name)};
  context.default_window_icon = default_window_icon();
  context.assets = frontend_assets();
  return context;
}

}  // namespace tovra
