// Media and permission hooks for the main window's web view. Setup runs them
// through webshell::run_on_webview once the window exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;

namespace tovra {

// Lets pages use WebRTC and camera/microphone streams.
void configure_webview_media(WebKitWebView* web_view);

// Answers every permission request of `web_view`: location and
// camera/microphone only for pages on `expected_host`, everything else denied.
// Without an expected host every request is denied.
void attach_permission_handler(std::optional<std::string> expected_host, WebKitWebView* web_view);

// The "permission-request" handler; `user_data` is the record that
// attach_permission_handler connected. Always reports the request handled.
gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer user_data);

// Whether a page at `current_address` counts as being on `expected_host`:
// only the hosts are compared, as the address parser writes them.
bool is_on_expected_host(const char* current_address, const std::optional<std::string>& expected_host);

}  // namespace tovra
