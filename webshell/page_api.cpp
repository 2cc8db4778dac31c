/*
 * Builds the two scripts that carry a page's calls to the shell and the replies back, and makes
 * the key that goes with those calls. The page API turns a call into DOM events on the window; the
 * carrier hears them, puts key, origin and frame id in front and posts the result to the native
 * handler. The answer returns as another DOM event and finds its promise by the call's id. Both
 * scripts are templates whose @NAME@ markers are filled from C++ constants, so that the two sides
 * work with the same limits.
 */
#include "webshell/page_api.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include "webshell/json_reader.hpp"

namespace webshell {
namespace {

// The marker must not be empty: an empty one is found at every position, and the loop would not
// end. An absent marker changes nothing and is not reported.
void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the marker is not
  // expanded again.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

// Escapes nothing, so it suits only texts without a double quote, backslash or line break. The
// double quotes matter: the apostrophe in kTooDeep would end a single-quoted literal.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The limits and texts that the page API and the carrier share.
std::string with_shared_values(std::string script) {
  // Written as the decimal 67108864. The page API rejects a larger call before it sends anything;
  // the carrier measures again, since page scripts can dispatch call events without the API.
  replace_all(script, "@MAX_ARGS@", std::to_string(kMaxArgsChars));
  // Up to 4096 characters and without long texts, the page API sends one joined event and the
  // carrier posts one joined message. The carrier also wants a name without a line break, because
  // line breaks divide that message.
  replace_all(script, "@SHORT_ARGS@", std::to_string(kShortArgsChars));
  replace_all(script, "@TOO_LARGE@", quoted(kTooLarge));
  // listen sends this name, and the carrier compares against it to start polling after a
  // successful reply. If the two differed, a listener would be registered but no poll would start
  // to fetch its events.
  replace_all(script, "@LISTEN@", quoted(kListenCommand));
  return script;
}

}  // namespace

std::string make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from filled until all 16 are
  // there. A failed call returns -1, adds nothing and is tried again, so the function returns only
  // with a full buffer.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // 20 base64url characters carry 15 bytes: the 16th is folded into the
  // first, so the key holds 120 random bits.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  bytes[0] ^= bytes[15];
  std::string key;
  // Runs for i = 0, 3, 6, 9 and 12: five groups of three bytes, four characters each. The 16th
  // byte is not read here, and no group is left short, so no padding is needed.
  for (std::size_t i = 0; i + 2 < 15; i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes, highest first. Bytes 1, 2,
    // 3 give 0x010203, the indexes 0, 16, 8, 3 and the characters AQID.
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    key += kAlphabet[(v >> 18) & 63];
    key += kAlphabet[(v >> 12) & 63];
    key += kAlphabet[(v >> 6) & 63];
    key += kAlphabet[v & 63];
  }
  return key;
}

// The page's side. A page script can dispatch `webshell:call` and
// `webshell:reply` events itself: it can make calls of its own without this
// object (judged like any other) and settle its own pending calls with forged
// answers, or feed its own listeners forged `webshell:event`s. It never sees
// the key or the message handler, and it cannot reach another frame's calls
// or events.
std::string page_api_script() {
  // invoke and listen both end in send, which rejects at once when encoding fails or the call is
  // too large. The entry goes into pending before any event is dispatched, because dispatch is
  // synchronous and the carrier may answer during it. Parts must precede their call, since the
  // carrier forgets its collected parts at each call event. In split, an object with toJSON is
  // encoded whole, as that method decides the output; rest has no prototype, so a member named
  // __proto__ stays an ordinary member.
  std::string script = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__WEBSHELL__')) return;
  // Captured before any page script runs, so a page cannot intercept calls by
  // replacing these later.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var isArray = Array.isArray;
  var keys = Object.keys;
  var create = Object.create;
  var getPrototypeOf = Object.getPrototypeOf;
  var objectPrototype = Object.prototype;
  var dispatchEvent = EventTarget.prototype.dispatchEvent.bind(window);
  var addListener = EventTarget.prototype.addEventListener.bind(window);
  var Message = MessageEvent;
  var Custom = CustomEvent;
  var MAX_DEPTH = @MAX_DEPTH@, MAX_ARGS = @MAX_ARGS@, LONG_TEXT = @LONG_TEXT@, SHORT_ARGS = @SHORT_ARGS@;
  var TOO_DEEP = @TOO_DEEP@, TOO_LARGE = @TOO_LARGE@;
  var LISTEN = @LISTEN@;
  var pending = new Map();
  var handlers = new Map();
  var nextCall = 1;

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
    if (text.charAt(newline + 1) !== '1') return entry.reject(value);
    // Now, not in a promise callback: events that arrive right after this
    // reply must already find what it registered.
    if (entry.settled) entry.settled(value);
    entry.resolve(value);
  });

  // The carrier hands over this frame's events as a JSON array of [name, payload].
  addListener('webshell:event', function (event) {
    if (typeof event.detail !== 'string') return;
    var batch;
    try { batch = parse(event.detail); } catch (e) { return; }
    if (!isArray(batch)) return;
    batch.forEach(function (item) {
      handlers.forEach(function (entry, id) {
        if (entry.name !== item[0]) return;
        try { entry.handler({ event: item[0], id: id, payload: item[1] }); } catch (e) {}
      });
    });
  });

  // Whether `value` opens more than MAX_DEPTH arrays and objects at once,
  // walked without recursion.
  function tooDeep(value) {
    var stack = [value], depths = [1];
    while (stack.length) {
      var item = stack.pop(), depth = depths.pop();
      if (item === null || typeof item !== 'object') continue;
      if (depth > MAX_DEPTH) return true;
      var children = isArray(item) ? item : keys(item).map(function (k) { return item[k]; });
      for (var i = 0; i < children.length; i++) { stack.push(children[i]); depths.push(depth + 1); }
    }
    return false;
  }

  function encode(args) {
    try {
      return stringify(args);
    } catch (e) {
      // The engine's own limit on nesting shows as a stack overflow.
      var deep = false;
      try { deep = tooDeep(args); } catch (ignored) {}
      throw deep ? TOO_DEEP : String(e);
    }
  }

  // The arguments as [JSON, KEY, TEXT, KEY, TEXT...]: a plain object's long
  // string members go beside the JSON of the rest, where they stand as null.
  // The engine then neither copies nor escapes them on the way, and the shell
  // reads them without parsing. Each member is read once, as stringify would.
  function split(args) {
    if (args === undefined) return ['{}'];
    if (args === null || typeof args !== 'object' || isArray(args)) return [encode(args)];
    var proto = getPrototypeOf(args);
    if ((proto !== objectPrototype && proto !== null) || 'toJSON' in args) return [encode(args)];
    var names = keys(args);
    if (names.length === 0) return ['{}'];
    var rest = create(null), out = [''];
    for (var i = 0; i < names.length; i++) {
      var value = args[names[i]];
      if (typeof value === 'string' && value.length >= LONG_TEXT) {
        out.push(names[i], value);
        value = null;
      }
      rest[names[i]] = value;
    }
    out[0] = encode(rest);
    return out;
  }

  function invoke(cmd, args) { return send(cmd, args, null); }

  // `settled` runs with a successful reply as soon as it arrives. A longer
  // call's parts go to the carrier each as a field of an event of its own:
  // strings pass between the worlds as they are, while one joined text would
  // be copied whole when the carrier looks for its line breaks.
  function send(cmd, args, settled) {
    var name, parts;
    try {
      name = stringify(String(cmd));
      parts = split(args);
    } catch (e) {
      return Promise.reject(e);
    }
    var size = parts[0].length;
    for (var i = 1; i < parts.length; i++) size += parts[i].length;
    if (size > MAX_ARGS) return Promise.reject(TOO_LARGE);
    var id = nextCall++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject, settled: settled });
      // A short call is cheaper as one joined text.
      if (parts.length === 1 && size <= SHORT_ARGS)
        return dispatchEvent(new Custom('webshell:call', { detail: id + '\n' + name + '\n' + parts[0] }));
      for (var i = 1; i < parts.length; i += 2)
        dispatchEvent(new Message('webshell:part', { data: parts[i + 1], lastEventId: id + '\n' + parts[i] }));
      dispatchEvent(new Message('webshell:call', { data: parts[0], lastEventId: id + '\n' + name }));
    });
  }

  // Registers with the shell, which judges the call like any other; resolves
  // with the listener's id.
  function listen(name, handler) {
    name = String(name);
    return send(LISTEN, { event: name }, function (id) {
      handlers.set(id, { name: name, handler: handler });
    });
  }

  function unlisten(id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { eventId: id });
  }

  Object.defineProperty(window, '__WEBSHELL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten })
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
  // tooDeep counts the outermost value as depth 1 and runs only after stringify has thrown, to
  // choose the message. It does not stop arguments nested beyond 128 that stringify can still
  // write.
  replace_all(script, "@MAX_DEPTH@", std::to_string(kMaxJsonDepth));
  // Strings from 65536 characters up leave the JSON. For {path: 'a', text: T} with T of 70000
  // characters, split returns {"path":"a","text":null}, then text, then T; send counts 24 + 4 +
  // 70000 characters and dispatches one part event before the call event.
  replace_all(script, "@LONG_TEXT@", std::to_string(kLongTextChars));
  replace_all(script, "@TOO_DEEP@", quoted(kTooDeep));
  return with_shared_values(std::move(script));
}

// The isolated world "webshell" of each frame: page scripts share its DOM
// but none of its variables, so the key, the message handler and the frame's
// id stay out of their reach. `self.origin` here is the origin of the frame's
// document as the engine holds it ("null" when opaque, the creator's for an
// about:blank or srcdoc frame), whatever the page's scripts do.
std::string carrier_script(std::string_view invoke_key) {
  // Any page script may dispatch these events, so types and sizes are checked here again. A name's
  // JSON may take 6 * MAX_NAME + 2 characters, as one character can become a six-character escape
  // and two quotes surround it; the joined form adds two line breaks, hence + 4. The polling flag
  // keeps a frame to one poll loop: an empty string or a failed request clears it, and the next
  // successful listen starts a new loop. Each byte of FRAME becomes two hex digits: 5 | 256 is
  // 0x105, cut to 05.
  std::string script = R"JS((function () {
  'use strict';
  var KEY = '@KEY@';
  var MAX_ARGS = @MAX_ARGS@, MAX_NAME = @MAX_NAME@, SHORT_ARGS = @SHORT_ARGS@, MAX_LONG = @MAX_LONG@;
  var TOO_LARGE = @TOO_LARGE@;
  var LISTEN = @LISTEN@;
  var handler = window.webkit.messageHandlers.webshell;
  // Names this document for the shell's event queues.
  var FRAME = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)),
                                       function (b) { return (b | 256).toString(16).slice(1); }).join('');
  var polling = false;

  function answer(id, text) {
    window.dispatchEvent(new CustomEvent('webshell:reply', { detail: id + '\n' + text }));
  }

  function fail(id, message) {
    answer(id, '0' + JSON.stringify(message));
  }

  // One outstanding request a frame: the shell answers it with the events
  // queued for this frame, with "[]" now and then, or with "" once it no
  // longer knows the frame.
  function poll() {
    handler.postMessage(KEY + '\n' + self.origin + '\n' + FRAME).then(function (batch) {
      if (batch === '') { polling = false; return; }
      if (batch !== '[]') window.dispatchEvent(new CustomEvent('webshell:event', { detail: batch }));
      poll();
    }, function () { polling = false; });
  }

  // The long texts of the call about to come, as [KEY, TEXT, KEY, TEXT...]
  // (see the page API), the call's id and their size; null once they passed
  // the limit of size or count. Each comes as a message event whose
  // lastEventId is "ID\nKEY".
  var parts = [], partsId = null, partChars = 0;

  window.addEventListener('webshell:part', function (event) {
    if (!(event instanceof MessageEvent) || typeof event.data !== 'string') return;
    var label = event.lastEventId, newline = label.indexOf('\n');
    if (newline < 0) return;
    var id = label.slice(0, newline);
    if (id !== partsId) {
      parts = [];
      partsId = id;
      partChars = 0;
    }
    partChars += label.length - newline - 1 + event.data.length;
    if (partChars > MAX_ARGS || (parts && parts.length >= 2 * MAX_LONG)) parts = null;
    if (parts) parts.push(label.slice(newline + 1), event.data);
  });

  // `long`: the call's long texts and their size, as the part events left them.
  function call(id, nameJson, args, long, longChars) {
    // Sized before anything else looks at them.
    if (!long || nameJson.length + args.length > MAX_ARGS + 6 * MAX_NAME + 2 ||
        args.length + longChars > MAX_ARGS)
      return fail(id, TOO_LARGE);
    var name;
    try { name = JSON.parse(nameJson); } catch (e) { name = null; }
    if (typeof name !== 'string') return fail(id, 'malformed call');
    var head = KEY + '\n' + self.origin + '\n' + FRAME + '\n' + name;
    // A short call goes as one text, which the engine hands over with less work.
    var whole = long.length === 0 && args.length <= SHORT_ARGS && name.indexOf('\n') < 0;
    handler.postMessage(whole ? head + '\n' + args : [head, args].concat(long)).then(
      function (value) {
        answer(id, value);
        if (name === LISTEN && value.charAt(0) === '1' && !polling) { polling = true; poll(); }
      },
      function (error) { fail(id, String(error && error.message || error)); });
  }

  // A call comes as one text "ID\nNAME-AS-JSON\nARGS-AS-JSON", the detail of
  // a custom event (the page API's short calls, or any page script's), or as
  // a message event whose lastEventId is "ID\nNAME-AS-JSON" and whose data
  // is the arguments as JSON (the page API's longer calls).
  window.addEventListener('webshell:call', function (event) {
    // Whatever call comes, the long texts before it are its own or nobody's.
    var long = parts, longId = partsId, longChars = partChars;
    parts = [];
    partsId = null;
    partChars = 0;
    var head, args;
    if (event instanceof MessageEvent) {
      head = event.lastEventId;
      args = event.data;
      if (typeof args !== 'string') return;
    } else {
      head = event.detail;
      if (typeof head !== 'string') return;
      long = [];
      longChars = 0;
    }
    var first = head.indexOf('\n');
    if (first < 0 || first > 32) return;
    var id = head.slice(0, first);
    if (longId !== null && longId !== id) {
      long = [];
      longChars = 0;
    }
    if (args !== undefined) return call(id, head.slice(first + 1), args, long, longChars);
    if (head.length - first > MAX_ARGS + 6 * MAX_NAME + 4) return fail(id, TOO_LARGE);
    var second = head.indexOf('\n', first + 1);
    if (second < 0) return fail(id, 'malformed call');
    call(id, head.slice(first + 1, second), head.slice(second + 1), long, longChars);
  });
})();
)JS";
  // Goes between single quotes as it is, so the key must hold no single quote, backslash or line
  // break; a line break would also shift the lines of each posted message. The alphabet of
  // make_invoke_key meets this and has no @ that a later marker could match.
  replace_all(script, "@KEY@", invoke_key);
  replace_all(script, "@MAX_NAME@", std::to_string(kMaxNameChars));
  // 67108864 / 65536 = 1024 texts, stored as key and text in turn, so at most 2048 array entries.
  // One text more sets parts to null, which call answers with TOO_LARGE; further parts with the
  // same id are then counted but not kept.
  replace_all(script, "@MAX_LONG@", std::to_string(kMaxLongTexts));
  return with_shared_values(std::move(script));
}

}  // namespace webshell
