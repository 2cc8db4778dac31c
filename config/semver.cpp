#include "config/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tovra {
namespace {

std::expected<std::uint64_t, std::string> parse_number(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version number"));
  if (text.size() > 1 && text.front() == '0') return std::unexpected(std::string("leading zero in version"));
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::unexpected(std::string("bad version number"));
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool ok = std::ranges::all_of(part, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!ok) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<webshell::SemVer, std::string> parse_semver(std::string_view text) {
  webshell::SemVer out;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    out.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(out.build)) return std::unexpected(std::string("bad build metadata"));
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(out.pre)) return std::unexpected(std::string("bad pre-release"));
    text = text.substr(0, dash);
  }

  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::unexpected(std::string("version needs three numbers"));
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

}  // namespace tovra
