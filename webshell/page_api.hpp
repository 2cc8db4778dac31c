#pragma once

#include <string>
#include <string_view>

namespace webshell {

inline constexpr std::string_view kIpcScheme = "webshell-ipc";
inline constexpr std::string_view kLocalScheme = "webshell";
inline constexpr std::string_view kLocalOrigin = "webshell://localhost";

// The page API object `window.__WEBSHELL__`, with this run's invoke key.
std::string page_api_script(std::string_view invoke_key);

// A fresh invoke key: 20 characters made from 16 random bytes.
std::string make_invoke_key();

}  // namespace webshell
