// Injected into the main frame of every page of the shell's windows at
// document start, before the page's own scripts, behind the start values
// (window.__VX_PANEL_URL, and window.__VX_BOOT_LANG in the main window).
//
// Two independent parts, each installed once per page load:
//   1. the speech bridge, which answers the platform's tovra.tts.* messages
//      through the shell's speech commands;
//   2. the scope guard, which sends a window that strayed onto the service's
//      launcher page back to its own panel.
//
// Nothing here may break the page: every call into the page API, into
// storage and into URL parsing is guarded, and a failure means doing nothing.
// Only the two functions below live at the top level, so running the script
// twice in one page declares nothing twice.

// ---------------------------------------------------------------------------
// Speech bridge
// ---------------------------------------------------------------------------
(function () {
  'use strict';

  // Messages from this domain and its sub-domains are trusted. The build
  // writes its service-domain setting here.
  var SERVICE_DOMAIN = '@TOVRA_SERVICE_DOMAIN@';

  var MESSAGE_PREFIX = 'tovra.tts.';
  var MAX_TEXT = 400; // UTF-16 code units
  var DEFAULT_LANG = 'fa-IR';
  var DEFAULT_RATE = 1.0;
  var MAX_RATE = 2;

  if (window.__TOVRA_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__TOVRA_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__TOVRA_DESKTOP__ = true;

  // The shell's command call, or null when the page API is missing or the
  // call throws.
  function invoke(cmd, args) {
    try {
      var api = window.__WEBSHELL__;
      if (!api || !api.core || typeof api.core.invoke !== 'function') return null;
      return api.core.invoke(cmd, args);
    } catch (e) {
      return null;
    }
  }

  function isThenable(value) {
    return !!value && typeof value.then === 'function';
  }

  // Fire and forget: a refused call must not surface as an unhandled
  // rejection in the page's console.
  function invokeQuietly(cmd, args) {
    var pending = invoke(cmd, args);
    if (!isThenable(pending)) return;
    try {
      pending.then(undefined, function () {});
    } catch (e) {
      // nothing to do
    }
  }

  function isTrustedOrigin(origin) {
    if (origin === location.origin) return true;
    var host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false;
    }
    return host === SERVICE_DOMAIN ||
        host.endsWith('.' + SERVICE_DOMAIN) ||
        host === 'localhost' ||
        host === '127.0.0.1';
  }

  // Whether the shell can speak is asked once per page. A second caller
  // while the first question is still out hears false.
  var probed = false;
  var available = false;

  function probe() {
    if (probed) return Promise.resolve(available);
    probed = true;
    var pending = invoke('tts_available', {});
    if (!isThenable(pending)) {
      available = false;
      return Promise.resolve(false);
    }
    // Promise.resolve turns a thenable that throws into a rejection.
    return Promise.resolve(pending).then(function (value) {
      available = !!value;
      return available;
    }, function () {
      available = false;
      return false;
    });
  }

  // The first MAX_TEXT code units, trimmed. A surrogate pair split by the cut
  // loses its lone first half: the shell's JSON reader refuses a lone
  // surrogate and would drop the whole call.
  function speechText(value) {
    if (typeof value !== 'string') return '';
    var text = value.slice(0, MAX_TEXT);
    if (value.length > MAX_TEXT) {
      var last = text.charCodeAt(text.length - 1);
      if (last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
    }
    return text.trim();
  }

  function speechRate(value) {
    return typeof value === 'number' && value > 0 && value <= MAX_RATE ? value : DEFAULT_RATE;
  }

  function speak(data) {
    var text = speechText(data.text);
    if (!text) return;
    var lang = typeof data.lang === 'string' ? data.lang : DEFAULT_LANG;
    var rate = speechRate(data.rate);
    probe().then(function (ok) {
      if (ok) invokeQuietly('tts_speak', { text: text, lang: lang, rate: rate });
    });
  }

  function stop() {
    // Only a shell already known to speak is asked to stop; no probe here.
    if (available) invokeQuietly('tts_stop', {});
  }

  function ping(event) {
    var origin = event.origin;
    var source = event.source || window;
    probe().then(function (ok) {
      if (!ok) return;
      try {
        source.postMessage({ type: 'tovra.tts.pong' }, origin === 'null' ? '*' : origin);
      } catch (e) {
        // the asking frame is gone or refuses; the page keeps its fallback
      }
    });
  }

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data.type !== 'string') return;
    if (data.type.indexOf(MESSAGE_PREFIX) !== 0) return;
    if (!isTrustedOrigin(event.origin)) return;
    switch (data.type) {
      case 'tovra.tts.speak':
        speak(data);
        break;
      case 'tovra.tts.stop':
        stop();
        break;
      case 'tovra.tts.ping':
        ping(event);
        break;
      default:
        break;
    }
  });
})();

// ---------------------------------------------------------------------------
// Scope guard
// ---------------------------------------------------------------------------
(function () {
  'use strict';

  var KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'tovra_sso', 'signin', 'login', 'ticket'];
  var LAUNCHER_PATHS = ['', '/', '/index.html', '/index.htm', '/home'];
  var EXEMPT_PANEL = '/app/browser';
  var BOUNCE_KEY = 'tovra.scope.bounce';
  var BOUNCE_LIMIT = 3;
  var BOUNCE_WINDOW_MS = 15000;
  var FALLBACK_KEY = 'vxb';
  var FALLBACK_LIMIT = 2;

  if (window.__VX_SCOPE_GUARD__) return;
  window.__VX_SCOPE_GUARD__ = true;

  function parseUrl(text) {
    try {
      return new URL(text);
    } catch (e) {
      return null;
    }
  }

  function isLauncherPath(path) {
    return LAUNCHER_PATHS.indexOf(path) !== -1;
  }

  // The address to send the window back to, or '' to leave it alone.
  function scopeTarget(start, here, referrer) {
    var startUrl = parseUrl(start);
    var hereUrl = parseUrl(here);
    if (!startUrl || !hereUrl) return '';
    if (startUrl.origin !== hereUrl.origin) return '';

    var panel = /^\/app\/([^/]+)/.exec(startUrl.pathname);
    if (!panel) return '';
    var own = '/app/' + panel[1];
    // The browser panel may go anywhere on the service.
    if (own === EXEMPT_PANEL) return '';

    var path = hereUrl.pathname;
    if (path === own || path.indexOf(own + '/') === 0) return '';
    // Sign-in and sharing flows pass through the launcher on purpose.
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (hereUrl.searchParams.has(KEEP_PARAMS[i])) return '';
    }
    if (isLauncherPath(path)) return startUrl.href;

    if (referrer) {
      var from = parseUrl(referrer);
      if (from && from.origin === startUrl.origin && isLauncherPath(from.pathname)) return startUrl.href;
    }
    return '';
  }

  window.__vxScopeTarget = scopeTarget;

  function readReferrer() {
    try {
      var value = document.referrer;
      return value === undefined || value === null ? '' : String(value);
    } catch (e) {
      return '';
    }
  }

  // Bounces in a row, counted in session storage; a pause of
  // BOUNCE_WINDOW_MS after the latest one starts the count again. Throws
  // when storage is unavailable or holds something that is not JSON.
  function bounceWithStorage(target) {
    var storage = window.sessionStorage;
    var n = 0;
    var stored = storage.getItem(BOUNCE_KEY);
    if (stored !== null && stored !== undefined) {
      var record = JSON.parse(stored);
      if (record && typeof record === 'object' &&
          typeof record.t === 'number' && Date.now() - record.t < BOUNCE_WINDOW_MS &&
          typeof record.n === 'number') {
        n = record.n | 0;
      }
    }
    if (n >= BOUNCE_LIMIT) return;
    storage.setItem(BOUNCE_KEY, JSON.stringify({ n: n + 1, t: Date.now() }));
    location.replace(target);
  }

  // Without storage the count travels in the address itself.
  function bounceWithQuery(target, here) {
    try {
      var match = /[?&]vxb=(\d*)/.exec(here);
      var seen = match && match[1] ? parseInt(match[1], 10) : 0;
      if (seen >= FALLBACK_LIMIT) return;
      var url = new URL(target);
      url.searchParams.set(FALLBACK_KEY, String(seen + 1));
      location.replace(url.href);
    } catch (e) {
      // leave the window where it is
    }
  }

  try {
    if (window.top !== window) return;
    var start = window.__VX_PANEL_URL;
    if (typeof start !== 'string' || !start) return;
    var here = location.href;
    var target = scopeTarget(start, here, readReferrer());
    if (!target) return;
    try {
      bounceWithStorage(target);
    } catch (e) {
      bounceWithQuery(target, here);
    }
  } catch (e) {
    // never break the page
  }
})();
