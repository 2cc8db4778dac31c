#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webshell/app.hpp"
#include "webshell/runtime.hpp"

namespace tovra {

// Bodies run as tasks of the runtime.
webshell::Task tovra_window_ctl(webshell::Invoke call);
webshell::Task tovra_open_window(webshell::Invoke call);

// The label of a window opened by a page: ASCII letters, digits, "_" and "-"
// kept, at most 48, "tovra-game" when nothing is left.
std::string clean_window_label(const std::optional<std::string>& label);
std::string default_window_title(const std::optional<std::string>& title);
// Inner size of `size` and of a new window: the given value or the default,
// raised to the lower bound, then lowered to the upper bound.
double clamp_dimension(std::optional<double> value, double fallback, double low, double high);

}  // namespace tovra
