#include "src/main/locale.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include <glib.h>

#include "desktop-shell/shared-signin/src/env.hpp"

namespace tovra {
namespace {

constexpr std::string_view kEnglishName = "Material Science";
// دانشِ مواد, with the kasra (U+0650) on the shin.
constexpr std::string_view kPersianName =
    "\u062F\u0627\u0646\u0634\u0650\u0020\u0645\u0648\u0627\u062F";

constexpr std::array<std::string_view, 5> kPersianCodes{"fa", "fas", "per", "pes", "prs"};

struct Decoded {
  char32_t code;
  std::size_t length;
  bool valid;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  gunichar c = g_utf8_get_char_validated(text.data() + pos, static_cast<gssize>(text.size() - pos));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {0, 1, false};
  const char* next = g_utf8_next_char(text.data() + pos);
  return {c, static_cast<std::size_t>(next - (text.data() + pos)), true};
}

std::string_view before_any(std::string_view text, std::string_view stops) {
  return text.substr(0, std::min(text.find_first_of(stops), text.size()));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Full lower-casing without the locale's tailoring (Turkish dotless i and the
// like), so the answer does not depend on the C library's current locale. The
// only unconditional multi-character lower-case mapping is U+0130. Final sigma
// is left out: it needs a cased letter before it, and the result is only used
// when it is two bytes long, which a letter plus a sigma never is.
std::string full_lowercase(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    Decoded d = decode_at(text, pos);
    if (!d.valid) {
      out += text[pos];
    } else if (d.code == 0x0130) {
      out += "i\u0307";
    } else {
      char buffer[8];
      gint n = g_unichar_to_utf8(g_unichar_tolower(d.code), buffer);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    pos += d.length;
  }
  return out;
}

std::optional<std::string> first_nonblank(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto value = env::get_utf8(name);
    if (!value) continue;
    auto trimmed = trim_unicode_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> first_language_entry() {
  auto value = env::get_utf8("LANGUAGE");
  if (!value) return std::nullopt;
  std::string_view rest = trim_unicode_space(*value);
  while (true) {
    std::size_t colon = rest.find(':');
    auto element = trim_unicode_space(rest.substr(0, colon));
    if (!element.empty()) return std::string(element);
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool is_persian_locale(std::string_view value) {
  auto trimmed = trim_unicode_space(value);
  if (trimmed.empty()) return false;
  std::string language = lower_ascii(before_any(trimmed, "-.@_"));
  for (auto code : kPersianCodes)
    if (language == code) return true;
  return false;
}

std::string panel_display_name() {
  auto base = first_nonblank({"LC_ALL", "LC_MESSAGES", "LANG"});
  if (!base || *base == "C" || *base == "POSIX" || base->starts_with("C.")) return std::string(kEnglishName);
  std::string candidate = first_language_entry().value_or(*base);
  return std::string(is_persian_locale(candidate) ? kPersianName : kEnglishName);
}

std::string boot_language() {
  for (auto name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env::get_utf8(name);
    if (!value) continue;
    std::string language = full_lowercase(before_any(*value, "_.-@"));
    if (language.size() == 2) return language;
  }
  return {};
}

}  // namespace tovra
