#include "url.hpp"

#include "unicode.hpp"

namespace tovra::url {

std::string same_origin_path(std::string_view address) {
  std::string_view text = net::trim_unicode_space(address);
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) text.remove_prefix(scheme_end + 3);
  auto start = text.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  std::string path = text[start] == '/' ? std::string(text.substr(start)) : "/" + std::string(text.substr(start));
  // "//host/..." would name a host when used as an address of its own.
  std::size_t extra = 0;
  while (path.size() - extra > 1 && path.compare(extra, 2, "//") == 0) ++extra;
  return path.substr(extra);
}

}  // namespace tovra::url
