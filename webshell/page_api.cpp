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

std::string page_api_script() {
  return R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__WEBSHELL__')) return;
  // Captured before any page script runs, so a page cannot intercept calls by
  // replacing these later.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var dispatchEvent = EventTarget.prototype.dispatchEvent.bind(window);
  var addListener = EventTarget.prototype.addEventListener.bind(window);
  var Custom = CustomEvent;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextId = 1;

  function decode(text) {
    if (text === '') return null;
    try { return parse(text); } catch (e) { return text; }
  }

  // Replies come back from the carrier as "ID\n" + "1" or "0" + JSON.
  addListener('webshell:reply', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var newline = text.indexOf('\n');
    var id = +text.slice(0, newline);
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var value = decode(text.slice(newline + 2));
    if (text.charAt(newline + 1) === '1') entry.resolve(value); else entry.reject(value);
  });

  function invoke(cmd, args) {
    var body;
    try {
      body = stringify(String(cmd)) + '\n' + stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    var id = nextCall++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      dispatchEvent(new Custom('webshell:call', { detail: id + '\n' + body }));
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
}

std::string carrier_script(std::string_view invoke_key) {
  std::string script = R"JS((function () {
  'use strict';
  // This world is the layer's own: page scripts see neither the key nor the
  // handler, and `location` here is the engine's view of this frame.
  var KEY = '@KEY@';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.webshell;
  var ENDPOINT = 'webshell-ipc://localhost/';

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent('webshell:reply', { detail: id + '\n' + text }));
  }

  // Without the message handler, the custom scheme carries the call; the
  // engine then names the caller's origin itself.
  function post(name, args) {
    return fetch(ENDPOINT + encodeURIComponent(name), {
      method: 'POST',
      body: '{"key":' + JSON.stringify(KEY) + ',"args":' + args + '}',
      headers: { 'Content-Type': 'text/plain' },
      cache: 'no-store'
    }).then(function (response) {
      return response.text().then(function (text) { return (response.ok ? '1' : '0') + text; });
    });
  }

  window.addEventListener('webshell:call', function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    var first = text.indexOf('\n');
    var second = text.indexOf('\n', first + 1);
    if (first < 0 || second < 0) return;
    var id = text.slice(0, first);
    var name = text.slice(first + 1, second);
    var args = text.slice(second + 1);
    var reply = handler
      ? handler.postMessage(KEY + '\n' + location.origin + '\n' + name + '\n' + args)
      : post(JSON.parse(name), args);
    reply.then(function (value) { answer(id, String(value)); },
               function (error) { answer(id, '0' + JSON.stringify(String(error && error.message || error))); });
  });
})();
)JS";
  script.replace(script.find("@KEY@"), 5, invoke_key);
  return script;
}

}  // namespace webshell
