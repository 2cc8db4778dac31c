// Window and web-view operations. Each runs on the event loop; from another
// thread it is queued there, and waits where it needs an answer.
#include "webshell/app_internal.hpp"

namespace webshell {

const std::string& Window::label() const {
  static const std::string none;
  return record_ ? record_->label : none;
}

bool Window::alive() const { return record_ && record_->alive.load(); }

Status Window::show() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_widget_show_all(GTK_WIDGET(r.window));
    return {};
  });
}

Status Window::focus() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    if (gtk_widget_get_visible(GTK_WIDGET(r.window))) {
      gtk_window_present(r.window);
      gtk_widget_grab_focus(GTK_WIDGET(r.webview));
    }
    return {};
  });
}

Status Window::maximize() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_window_maximize(r.window);
    return {};
  });
}

Status Window::unmaximize() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_window_unmaximize(r.window);
    return {};
  });
}

Status Window::set_fullscreen(bool on) const {
  return window_op(record_, false, [on](WindowRecord& r) -> Status {
    if (on)
      gtk_window_fullscreen(r.window);
    else
      gtk_window_unfullscreen(r.window);
    return {};
  });
}

Status Window::set_decorations(bool on) const {
  return window_op(record_, false, [on](WindowRecord& r) -> Status {
    gtk_window_set_decorated(r.window, on);
    return {};
  });
}

namespace {

// What `set_size` and `center` asked of one window, kept on the GtkWindow so
// that it goes with it. The window manager carries out a resize, and restores
// its own geometry when a window leaves the maximized or full-screen state,
// only some time after the request: the size is asked for again once the
// window is back to its normal state, and the centring waits for the size
// that actually arrives. Touched on the event-loop thread only.
struct Placement {
  int width = 0, height = 0;   // the inner size last asked for
  bool reapply = false;        // asked for while maximized or full screen
  bool resize_queued = false;  // no allocation seen since the request
  bool centre = false;         // centre once the size has arrived
  gint64 centre_until = 0;     // monotonic deadline; 0 while still in a special state
};

// Centre on sizes that arrive within this time of the request; a later
// resize (for example by the user) leaves the window where it is.
constexpr gint64 kCentreWindowUs = 3000 * 1000;
constexpr GdkWindowState kSpecialStates = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);

bool in_special_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window && (gdk_window_get_state(gdk_window) & kSpecialStates);
}

// Places the outer frame of a window with this inner size in the middle of
// the work area of the window's monitor.
void centre_now(GtkWindow* window, int width, int height) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
  if (!monitor) return;
  GdkRectangle area, frame;
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk_window, &frame);
  int border_w = frame.width - gdk_window_get_width(gdk_window);
  int border_h = frame.height - gdk_window_get_height(gdk_window);
  int outer_w = width + (border_w > 0 ? border_w : 0);
  int outer_h = height + (border_h > 0 ? border_h : 0);
  // With the default north-west gravity the position is the frame's corner.
  gtk_window_move(window, area.x + (area.width - outer_w) / 2, area.y + (area.height - outer_h) / 2);
}

gboolean on_placed_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  bool left = (event->changed_mask & kSpecialStates) && !(event->new_window_state & kSpecialStates);
  if (!left) return FALSE;
  if (placement->reapply) {
    placement->reapply = false;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    gtk_window_resize(GTK_WINDOW(widget), placement->width, placement->height);
    // GTK does not repeat a request equal to its last one, even when the
    // window manager has since put back the old size: ask the window itself.
    if (gdk_window && (gdk_window_get_width(gdk_window) != placement->width ||
                       gdk_window_get_height(gdk_window) != placement->height))
      gdk_window_resize(gdk_window, placement->width, placement->height);
    placement->resize_queued = true;
  }
  if (placement->centre) {
    placement->centre_until = g_get_monotonic_time() + kCentreWindowUs;
    gtk_widget_queue_resize(widget);  // so that an allocation follows even without a new size
  }
  return FALSE;
}

void on_placed_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  placement->resize_queued = false;
  if (!placement->centre || placement->centre_until == 0) return;
  if (in_special_state(GTK_WINDOW(widget))) return;
  if (g_get_monotonic_time() > placement->centre_until) {
    placement->centre = false;
    return;
  }
  centre_now(GTK_WINDOW(widget), allocation->width, allocation->height);
}

Placement& placement_of(GtkWindow* window) {
  static const char* const kKey = "webshell-placement";
  if (auto* found = static_cast<Placement*>(g_object_get_data(G_OBJECT(window), kKey))) return *found;
  auto* placement = new Placement();
  g_object_set_data_full(G_OBJECT(window), kKey, placement, [](gpointer p) { delete static_cast<Placement*>(p); });
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_placed_window_state), placement);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_placed_size_allocate), placement);
  return *placement;
}

}  // namespace

Status Window::center() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    Placement& placement = placement_of(r.window);
    if (in_special_state(r.window) || placement.reapply) {
      placement.centre = true;
      placement.centre_until = 0;  // armed when the window is back to normal
      return {};
    }
    if (placement.resize_queued) {
      placement.centre = true;
      placement.centre_until = g_get_monotonic_time() + kCentreWindowUs;
      return {};
    }
    int width = 0, height = 0;
    gtk_window_get_size(r.window, &width, &height);
    centre_now(r.window, width, height);
    return {};
  });
}

Status Window::close() const {
  if (!record_ || !record_->alive.load()) return std::unexpected(std::string(kWindowClosed));
  auto record = record_;
  if (!queue_on_loop([record] {
        if (record->alive.load() && record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
      }))
    return std::unexpected(std::string("the event loop is not running"));
  return {};
}

Status Window::set_size(double width, double height) const {
  return window_op(record_, true, [width, height](WindowRecord& r) -> Status {
    int w = int(width + 0.5), h = int(height + 0.5);
    Placement& placement = placement_of(r.window);
    placement.width = w < 1 ? 1 : w;
    placement.height = h < 1 ? 1 : h;
    placement.centre = false;
    placement.reapply = in_special_state(r.window);
    placement.resize_queued = true;
    gtk_window_resize(r.window, placement.width, placement.height);
    return {};
  });
}

Status Window::navigate(const Address& address) const {
  return window_op(record_, false, [text = address.text](WindowRecord& r) -> Status {
    webkit_web_view_load_uri(r.webview, text.c_str());
    return {};
  });
}

Status Window::clear_browsing_data() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(r.webview);
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<std::string, std::string> Window::url() const {
  std::string url;
  auto status = window_op(record_, true, [&url](WindowRecord& r) -> Status {
    const char* uri = webkit_web_view_get_uri(r.webview);
    if (!uri) return std::unexpected(std::string("the web view has no address"));
    url = uri;
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return url;
}

}  // namespace webshell
