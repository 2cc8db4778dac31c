#include "src/main/literal.hpp"

#include <cstdio>

#include <glib.h>

#include "bridge/bridge_script.hpp"
#include "tovra/build_settings.hpp"
#include "webshell/address.hpp"

namespace tovra {
namespace {

// Printable: a visible character or the ASCII space. Controls, format
// characters, surrogates, private use, unassigned code points and every
// separator except U+0020 are not.
bool printable(gunichar c) {
  if (c == ' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return g_unichar_isprint(c);
  }
}

void append_code_escape(std::string& out, gunichar c) {
  char buffer[16];
  int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const char* at = text.data() + pos;
    // GLib's decoder refuses NUL, which is a character here like any other.
    gunichar c = *at == '\0' ? 0 : g_utf8_get_char_validated(at, static_cast<gssize>(text.size() - pos));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Not UTF-8: read as the replacement character, as a lossy decoder would.
      append_code_escape(out, 0xFFFD);
      ++pos;
      continue;
    }
    std::size_t length = c == 0 ? 1 : static_cast<std::size_t>(g_utf8_next_char(at) - at);
    pos += length;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0':
        // "\0" before a digit would read as an octal escape (a syntax error
        // in strict code), so that one NUL takes the long form.
        if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
          append_code_escape(out, 0);
        else
          out += "\\0";
        continue;
      default: break;
    }
    if (printable(c) && !g_unichar_ismark(c))
      out.append(at, length);
    else
      append_code_escape(out, c);
  }
  out += '"';
  return out;
}

std::string main_init_script(std::string_view start_address, std::string_view boot_language) {
  std::string script = "window.__VX_PANEL_URL=" + literal(start_address) +
                       ";\nwindow.__VX_BOOT_LANG=" + literal(boot_language) + ";\n";
  script += bridge_script();
  return script;
}

std::expected<std::string, std::string> opened_window_init_script() {
  auto panel = webshell::parse_address(build::panel_address);
  if (!panel) return std::unexpected(panel.error());
  std::string script = "window.__VX_PANEL_URL=" + literal(panel->text) + ";\n";
  script += bridge_script();
  return script;
}

}  // namespace tovra
