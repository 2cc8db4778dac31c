// Read-only window queries, answered on the event loop.
#include "webshell/app_internal.hpp"

namespace webshell {
namespace {

// A null monitor becomes JSON null, so the callers below pass GDK's lookups straight in. GDK gives
// the geometry in scaled units; size and position are multiplied by this monitor's own factor, so
// 1920 wide at scale 2 is reported as 3840.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Json out;
  // GDK returns null for an unknown model, and a string must not be built from a null pointer.
  out["name"] = model ? Json(model) : Json(nullptr);
  out["size"] = {{"width", geometry.width * scale}, {"height", geometry.height * scale}};
  out["position"] = {{"x", geometry.x * scale}, {"y", geometry.y * scale}};
  out["scaleFactor"] = scale;
  return out;
}

// Calls GTK and GDK directly, so it must run on the event-loop thread. `gdk_window` is null until
// the widget is realized; the queries that need it then answer with zeros, false or null instead
// of failing.
std::expected<Json, std::string> answer(WindowRecord& r, std::string_view what) {
  GtkWidget* widget = GTK_WIDGET(r.window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  int scale = gtk_widget_get_scale_factor(widget);
  auto physical = [scale](int v) { return v * scale; };

  // GTK's size leaves out the window manager's frame: 800x600 at scale 2 gives 1600x1200.
  if (what == "inner_size" || what == "webview_size") {
    int w = 0, h = 0;
    gtk_window_get_size(r.window, &w, &h);
    return Json{{"width", physical(w)}, {"height", physical(h)}};
  }
  if (what == "outer_size") {
    GdkRectangle frame{0, 0, 0, 0};
    if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
    return Json{{"width", physical(frame.width)}, {"height", physical(frame.height)}};
  }
  // The origin of the client area in root coordinates, whereas "outer_position" is the corner of
  // the frame around it.
  if (what == "inner_position") {
    int x = 0, y = 0;
    if (gdk_window) gdk_window_get_origin(gdk_window, &x, &y);
    return Json{{"x", physical(x)}, {"y", physical(y)}};
  }
  if (what == "webview_position") return Json{{"x", 0}, {"y", 0}};
  if (what == "outer_position") {
    GdkRectangle frame{0, 0, 0, 0};
    if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
    return Json{{"x", physical(frame.x)}, {"y", physical(frame.y)}};
  }
  if (what == "scale_factor") return Json(scale);
  // GTK returns null while no title is set; that is reported as an empty string.
  if (what == "title") return Json(gtk_window_get_title(r.window) ? gtk_window_get_title(r.window) : "");
  // This and the next answer come from the record's fields, not from GDK, so they are only as
  // current as the code that sets them.
  if (what == "is_maximized") return Json(r.maximized);
  if (what == "is_fullscreen") return Json(r.fullscreen);
  if (what == "is_focused") return Json(bool(gtk_window_is_active(r.window)));
  if (what == "is_decorated") return Json(bool(gtk_window_get_decorated(r.window)));
  if (what == "is_resizable" || what == "is_maximizable") return Json(bool(gtk_window_get_resizable(r.window)));
  if (what == "is_minimizable" || what == "is_closable" || what == "is_enabled") return Json(true);
  if (what == "is_visible") return Json(bool(gtk_widget_get_visible(widget)));
  if (what == "is_always_on_top") return Json(false);
  if (what == "is_minimized")
    return Json(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED));
  // A setting of the whole process, so every window gets the same answer.
  if (what == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  if (what == "current_monitor")
    return gdk_window ? monitor_json(gdk_display_get_monitor_at_window(display, gdk_window)) : Json(nullptr);
  if (what == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (what == "available_monitors") {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (what == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return Json{{"x", physical(x)}, {"y", physical(y)}};
  }
  // An unknown name is an error, which keeps it apart from a monitor query that found nothing and
  // answers null.
  return std::unexpected("command plugin:window|" + std::string(what) + " not found");
}

}  // namespace

// `x` and `y` are in GDK's unscaled units, although the returned geometry is scaled. The result
// stays null without a display or when the loop does not run the work.
Json monitor_at_point(int x, int y) {
  Json result;
  run_on_loop_and_wait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (display) result = monitor_json(gdk_display_get_monitor_at_point(display, x, y));
  });
  return result;
}

// The wait lets the closure capture locals and `what` by reference. The window can close before
// the loop gets to it, so `alive` is tested again there; if it fails, the preset "window is
// closed" stands.
std::expected<Json, std::string> Window::query(std::string_view what) const {
  auto record = record_;
  if (!record || !record->alive.load()) return std::unexpected(std::string("window is closed"));
  std::expected<Json, std::string> result = std::unexpected(std::string("window is closed"));
  bool ran = run_on_loop_and_wait([&] {
    if (record->alive.load() && record->window) result = answer(*record, what);
  });
  // Tested before `result`, which would otherwise report a closed window when the closure never
  // ran.
  if (!ran) return std::unexpected(std::string("the event loop is not running"));
  return result;
}

}  // namespace webshell
