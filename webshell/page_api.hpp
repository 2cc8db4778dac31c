#pragma once

#include <string>
#include <string_view>

namespace webshell {

inline constexpr std::string_view kIpcScheme = "webshell-ipc";
inline constexpr std::string_view kLocalScheme = "webshell";
inline constexpr std::string_view kLocalOrigin = "webshell://localhost";

// Isolated script world of the layer, and its message handler with reply.
inline constexpr std::string_view kScriptWorld = "webshell";
inline constexpr std::string_view kScriptHandler = "webshell";

// The page API object `window.__WEBSHELL__` (the page's own world; it holds
// no key and hands each call to the carrier).
std::string page_api_script();

// The carrier, run in the layer's isolated world of every frame: it adds this
// run's invoke key and the frame's origin, and posts the call to the shell.
std::string carrier_script(std::string_view invoke_key);

// A fresh invoke key: 20 characters made from 16 random bytes.
std::string make_invoke_key();

}  // namespace webshell
