#include "webshell/page_api.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace webshell {

std::string make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // 128 bits in 20 characters of an 85-letter alphabet... kept simple: base64url
  // of 15 bytes (20 characters) with the 16th byte folded into the first.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  bytes[0] ^= bytes[15];
  std::string key;
  for (std::size_t i = 0; i + 2 < 15; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    key += kAlphabet[(v >> 18) & 63];
    key += kAlphabet[(v >> 12) & 63];
    key += kAlphabet[(v >> 6) & 63];
    key += kAlphabet[v & 63];
  }
  return key;
}

std::string page_api_script(std::string_view invoke_key) {
  std::string script = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__WEBSHELL__')) return;
  // Captured now, before any page script runs, so a page cannot intercept the
  // key by replacing these later.
  var KEY = '@KEY@';
  var ENDPOINT = 'webshell-ipc://localhost/';
  var post = window.fetch.bind(window);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var encode = encodeURIComponent;
  var listeners = new Map();
  var nextId = 1;

  function decode(text) {
    if (text === '') return null;
    try { return parse(text); } catch (e) { return text; }
  }

  function invoke(cmd, args) {
    var body;
    try {
      body = stringify({ key: KEY, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(ENDPOINT + encode(String(cmd)), {
      method: 'POST',
      body: body,
      headers: { 'Content-Type': 'text/plain' },
      cache: 'no-store'
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = decode(text);
        if (response.ok) return value;
        throw value;
      });
    });
  }

  function listen(name, handler) {
    var id = nextId++;
    listeners.set(id, { name: String(name), handler: handler });
    return id;
  }

  function unlisten(id) {
    listeners.delete(id);
  }

  function dispatch(name, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.name !== name) return;
      try { entry.handler({ event: name, id: id, payload: payload }); } catch (e) {}
    });
  }

  Object.defineProperty(window, '__WEBSHELL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten }),
      __dispatch: dispatch
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  script.replace(script.find("@KEY@"), 5, invoke_key);
  return script;
}

}  // namespace webshell
