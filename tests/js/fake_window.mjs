// A small stand-in for one browser page, enough to run the injected bridge
// script the way the shell injects it: a fresh global per page load, the
// start values in front of the script, URL parsing from Node itself, a session
// storage that outlives the page (and can refuse service), and recordings of
// everything the script does to the outside world.

import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const DOMAIN_TOKEN = '@TOVRA_SERVICE_DOMAIN@';

function loadBridgeSource() {
  const raw = readFileSync(new URL('../../bridge/bridge.js', import.meta.url), 'utf8');
  const parts = raw.split(DOMAIN_TOKEN);
  if (parts.length !== 2) throw new Error('bridge.js must carry the service-domain token exactly once');
  return parts.join('tovra.ir');
}

export const BRIDGE_SOURCE = loadBridgeSource();

export const START = 'https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14';

// The start values the shell writes in front of the script.
export function initScript(panelUrl, bootLang) {
  let prefix = '';
  if (panelUrl !== undefined) prefix += 'window.__VX_PANEL_URL=' + JSON.stringify(panelUrl) + ';\n';
  if (bootLang !== undefined) prefix += 'window.__VX_BOOT_LANG=' + JSON.stringify(bootLang) + ';\n';
  return prefix + BRIDGE_SOURCE;
}

function domError(name, message) {
  const error = new Error(message);
  error.name = name;
  return error;
}

// Session storage of one tab. mode: 'ok', 'unavailable' (reading
// window.sessionStorage throws, as with storage disabled), 'full' (writes
// throw QuotaExceededError).
export class TabStorage {
  constructor(mode = 'ok') {
    this.mode = mode;
    this.items = new Map();
  }

  // What a page sees as window.sessionStorage.
  view() {
    const items = this.items;
    const mode = this.mode;
    return {
      getItem(key) {
        const k = String(key);
        return items.has(k) ? items.get(k) : null;
      },
      setItem(key, value) {
        if (mode === 'full') throw domError('QuotaExceededError', 'The quota has been exceeded.');
        items.set(String(key), String(value));
      },
      removeItem(key) {
        items.delete(String(key));
      },
    };
  }
}

export class Clock {
  constructor(now = 1_700_000_000_000) {
    this.now = now;
  }
}

// Posted messages are recorded as the receiver gets them: cloned.

// A window object of another frame that the page may answer.
export class OtherWindow {
  constructor({ throws = false } = {}) {
    this.throws = throws;
    this.posted = [];
  }

  postMessage(data, targetOrigin) {
    if (this.throws) throw domError('DataCloneError', 'refused');
    this.posted.push({ data: structuredClone(data), targetOrigin });
  }
}

// The page API the shell injects, answering by command name. `answers` maps a
// command to a function of its arguments returning the reply (a value, a
// promise, or a thrown error).
export function fakePageApi(answers = {}) {
  const calls = [];
  const api = {
    calls,
    core: {
      invoke(name, args) {
        // Arguments travel to the shell as JSON.
        calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
        const answer = answers[name];
        if (!answer) return Promise.reject(`Command ${name} not found`);
        return answer(args);
      },
    },
  };
  return api;
}

// A promise whose settling the test decides.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Loads one page at `href` and runs the init script in it.
//   panelUrl, bootLang: the start values (left out of the options: no such
//                       line; the main window's panel address by default)
//   referrer:           document.referrer; referrerThrows makes reading it throw
//   topFrame:           false puts the page in a sub-frame
//   storage:            a TabStorage shared between loads of the same tab
//   clock:              a Clock behind Date.now()
//   api:                the page API object, or undefined for none
//   runs:               how many times the script is injected
export function loadPage(options = {}) {
  const panelUrl = 'panelUrl' in options ? options.panelUrl : START;
  return loadPageWith({ ...options, panelUrl });
}

function loadPageWith({
  href,
  panelUrl,
  bootLang,
  referrer = '',
  referrerThrows = false,
  topFrame = true,
  storage = new TabStorage(),
  clock = new Clock(),
  api,
  runs = 1,
}) {
  const url = new URL(href);
  const replaced = [];
  const posted = [];
  const listeners = [];

  const location = {
    get href() {
      return url.href;
    },
    get origin() {
      return url.origin;
    },
    get pathname() {
      return url.pathname;
    },
    get search() {
      return url.search;
    },
    replace(target) {
      replaced.push(new URL(String(target), url.href).href);
    },
  };
  const document = {};
  Object.defineProperty(document, 'referrer', {
    get() {
      if (referrerThrows) throw domError('SecurityError', 'referrer is not readable');
      return referrer;
    },
  });

  const sandbox = {
    URL,
    URLSearchParams,
    location,
    document,
    addEventListener(type, listener) {
      listeners.push({ type, listener });
    },
    postMessage(data, targetOrigin) {
      posted.push({ data: structuredClone(data), targetOrigin });
    },
  };
  if (api !== undefined) sandbox.__WEBSHELL__ = api;
  Object.defineProperty(sandbox, 'sessionStorage', {
    get() {
      if (storage.mode === 'unavailable') throw domError('SecurityError', 'The operation is insecure.');
      return storage.view();
    },
  });

  const context = vm.createContext(sandbox);
  const global = vm.runInContext('window = globalThis; self = globalThis; globalThis', context);
  vm.runInContext('Date', context).now = () => clock.now;
  context.top = topFrame ? global : new OtherWindow();

  const script = initScript(panelUrl, bootLang);
  for (let i = 0; i < runs; i++) vm.runInContext(script, context, { filename: 'bridge.js' });

  function dispatchMessage({ data, origin, source = null }) {
    const event = { type: 'message', data, origin, source };
    for (const entry of listeners) if (entry.type === 'message') entry.listener(event);
  }

  return { window: context, global, replaced, posted, listeners, dispatchMessage, storage, clock };
}

// Lets every pending promise of the script settle.
export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}
