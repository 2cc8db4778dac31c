#include "src/main/webview_media.hpp"

#include <webkit2/webkit2.h>

#include <utility>

#include "webshell/address.hpp"

namespace tovra {
namespace {

// Owned by the signal connection; freed by its destroy notifier when the
// handler is disconnected or the web view goes away.
struct PermissionScope {
  std::optional<std::string> expected_host;
};

void free_permission_scope(gpointer data, GClosure*) {
  delete static_cast<PermissionScope*>(data);
}

bool is_grantable(WebKitPermissionRequest* request) {
  GType type = G_OBJECT_TYPE(request);
  return g_type_is_a(type, webkit_geolocation_permission_request_get_type()) ||
         g_type_is_a(type, webkit_user_media_permission_request_get_type());
}

}  // namespace

void configure_webview_media(WebKitWebView* web_view) {
  // The layer lends the pointer; keep the view alive while it is configured.
  g_autoptr(WebKitWebView) view = WEBKIT_WEB_VIEW(g_object_ref(web_view));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (!settings) return;
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
}

void attach_permission_handler(std::optional<std::string> expected_host, WebKitWebView* web_view) {
  auto* scope = new PermissionScope{std::move(expected_host)};
  g_signal_connect_data(web_view, "permission-request", G_CALLBACK(on_permission_request), scope,
                        free_permission_scope, GConnectFlags(0));
}

bool is_on_expected_host(const char* current_address, const std::optional<std::string>& expected_host) {
  if (!current_address || !expected_host) return false;
  auto address = webshell::parse_address(current_address);
  if (!address || !address->host) return false;
  return *address->host == *expected_host;
}

gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer user_data) {
  const auto* scope = static_cast<const PermissionScope*>(user_data);
  const char* current = webkit_web_view_get_uri(web_view);
  if (is_on_expected_host(current, scope->expected_host) && is_grantable(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // Handled in every case, so WebKit's default answer never runs.
  return TRUE;
}

}  // namespace tovra
