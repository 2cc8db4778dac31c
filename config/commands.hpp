// The page commands that the built-in access data names.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tovra {

// The shell's own commands, in byte order. Three of them (dovu_*) have a
// permission but no body: callers are told the command was not found.
inline constexpr std::array<std::string_view, 20> shell_commands{
    "dovu_devtools",
    "dovu_private_window",
    "dovu_set_options",
    "tovra_app_ready",
    "tovra_gate_open",
    "tovra_gate_show",
    "tovra_open_app_window",
    "tovra_open_window",
    "tovra_signin_forget",
    "tovra_signin_forget_here",
    "tovra_signin_mint",
    "tovra_signin_share",
    "tovra_signin_state",
    "tovra_update_begin",
    "tovra_update_chunk",
    "tovra_update_install",
    "tovra_window_ctl",
    "tts_available",
    "tts_speak",
    "tts_stop",
};

// The layer's core commands a page may call: the default set of each core
// plugin. Window and web-view plugins give only read-only queries and the two
// internal toggles, so pages move and close windows through tovra_window_ctl.
inline constexpr std::array<std::string_view, 92> core_commands{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|webshell_version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The core plugins, in the order of their manifest names ("core:" + name).
inline constexpr std::array<std::string_view, 9> core_plugins{
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// "tovra_signin_forget_here" -> "tovra-signin-forget-here".
std::string kebab_case(std::string_view name);

}  // namespace tovra
