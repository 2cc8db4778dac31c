// The scripts that the layer puts into every frame, and the limits of one call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace webshell {

inline constexpr std::string_view kLocalScheme = "webshell";
inline constexpr std::string_view kLocalOrigin = "webshell://localhost";

// Isolated script world of the layer, and its message handler with reply.
inline constexpr std::string_view kScriptWorld = "webshell";
inline constexpr std::string_view kScriptHandler = "webshell";

// Limits of one call, in characters of the page's strings (UTF-16 code
// units). The carrier refuses a larger call before it leaves the page's
// process; the host checks again before it converts the fields of a call
// (a call in one text, short by the carrier's rule, is converted first).
inline constexpr std::size_t kMaxArgsChars = std::size_t{64} << 20;
inline constexpr std::size_t kMaxNameChars = 1024;
// Arguments this short travel in one text with the call's head.
inline constexpr std::size_t kShortArgsChars = 4096;
// A string member of the arguments this long travels beside their JSON as
// it is, rather than inside it.
inline constexpr std::size_t kLongTextChars = 64 * 1024;
// More of them would pass the size limit; the carrier refuses more, however short.
inline constexpr std::size_t kMaxLongTexts = kMaxArgsChars / kLongTextChars;

inline constexpr std::string_view kTooLarge = "the call is too large";
inline constexpr std::string_view kTooDeep = "the call's arguments nest too deeply";
inline constexpr std::string_view kNotJson = "the call is not valid JSON";

// The command through which a frame asks for its events.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";

// The page API object `window.__WEBSHELL__`, in the page's own world. It holds
// no key: it hands each call to the carrier as a DOM event.
std::string page_api_script();

// The carrier, run in the layer's isolated world of every frame: it adds this
// run's invoke key and the frame's origin, posts the call to the shell and
// fetches the frame's events once the frame listens.
std::string carrier_script(std::string_view invoke_key);

// A fresh invoke key: 20 base64url characters holding 120 random bits.
std::string make_invoke_key();

}  // namespace webshell
