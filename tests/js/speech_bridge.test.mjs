import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OtherWindow, deferred, fakePageApi, loadPage, settle } from './fake_window.mjs';

const PAGE = 'https://app.tovra.ir/app/materials?standalone=1';
const OWN = 'https://app.tovra.ir';

function speakingApi(overrides = {}) {
  return fakePageApi({
    tts_available: () => Promise.resolve(true),
    tts_speak: () => Promise.resolve(null),
    tts_stop: () => Promise.resolve(null),
    ...overrides,
  });
}

function names(api) {
  return api.calls.map((call) => call.name);
}

function speakArgs(api) {
  return api.calls.filter((call) => call.name === 'tts_speak').map((call) => call.args);
}

test('marks the page as the desktop shell', () => {
  const page = loadPage({ href: PAGE, api: speakingApi() });
  assert.equal(page.window.__TOVRA_DESKTOP__, true);
  assert.equal(page.window.__TOVRA_DESKTOP_BRIDGE_INSTALLED__, true);
});

test('a second run of the script in the same page installs nothing more', async () => {
  const api = speakingApi();
  const page = loadPage({ href: PAGE, api, runs: 2 });
  assert.equal(page.listeners.filter((l) => l.type === 'message').length, 1);
  page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN });
  await settle();
  assert.deepEqual(names(api), ['tts_available']);
  assert.equal(page.posted.length, 1);
});

test('trusted origins', async (t) => {
  // The page lives on an origin outside the service domain, so "own origin"
  // is told apart from the domain rule.
  const ownPage = 'http://panel.example:8080/app/materials';
  const cases = [
    ['http://panel.example:8080', true],
    ['https://tovra.ir', true],
    ['https://x.tovra.ir', true],
    ['https://a.b.tovra.ir', true],
    ['http://tovra.ir:8443', true],
    ['https://eviltovra.ir', false],
    ['https://tovra.ir.evil.com', false],
    ['https://tovra.irx', false],
    ['http://localhost:3000', true],
    ['http://127.0.0.1:5173', true],
    ['http://127.0.0.2', false],
    ['http://panel.example:9090', false],
    ['null', false],
    ['', false],
    ['garbage', false],
  ];
  for (const [origin, trusted] of cases) {
    await t.test(origin || '(empty)', async () => {
      const api = speakingApi();
      const page = loadPage({ href: ownPage, api });
      page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin });
      await settle();
      page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'salam' }, origin });
      await settle();
      if (trusted) {
        assert.deepEqual(names(api), ['tts_available', 'tts_speak']);
        assert.deepEqual(page.posted, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: origin }]);
      } else {
        assert.deepEqual(api.calls, []);
        assert.deepEqual(page.posted, []);
      }
    });
  }
});

test('messages that are not speech messages are ignored', async () => {
  const api = speakingApi();
  const page = loadPage({ href: PAGE, api });
  for (const data of [null, undefined, 0, 'tovra.tts.ping', { type: 5 }, { type: 'tovra.ttsping' },
    { type: 'other.tovra.tts.ping' }, { type: 'tovra.tts.other' }, { type: 'tovra.tts.pong' }]) {
    page.dispatchMessage({ data, origin: OWN });
  }
  await settle();
  assert.deepEqual(api.calls, []);
  assert.deepEqual(page.posted, []);
});

test('speech text is cut to 400 code units, then trimmed', async (t) => {
  const smile = '\u{1F600}'; // two code units
  const cases = [
    ['450 letters', 'a'.repeat(450), 'a'.repeat(400)],
    ['cut before trim', ' '.repeat(60) + 'x'.repeat(390), 'x'.repeat(340)],
    ['cut lands in blanks', 'y'.repeat(395) + ' '.repeat(10) + 'z'.repeat(45), 'y'.repeat(395)],
    ['pair ends at the cut', 'q'.repeat(398) + smile + 'r', 'q'.repeat(398) + smile],
    ['pair split by the cut', 'q'.repeat(399) + smile + 'r'.repeat(50), 'q'.repeat(399)],
    ['short text kept whole', '  salam donya \n', 'salam donya'],
    ['exactly 400', 'b'.repeat(400), 'b'.repeat(400)],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, async () => {
      const api = speakingApi();
      const page = loadPage({ href: PAGE, api });
      page.dispatchMessage({ data: { type: 'tovra.tts.speak', text }, origin: OWN });
      await settle();
      const spoken = speakArgs(api);
      assert.equal(spoken.length, 1);
      assert.equal(spoken[0].text, expected);
    });
  }
});

test('speech without text asks nothing', async (t) => {
  for (const [name, data] of [
    ['blanks and line breaks', { text: '  \n\t \r\n ' }],
    ['empty', { text: '' }],
    ['not a string', { text: 42 }],
    ['absent', {}],
    ['blanks after the cut', { text: ' '.repeat(400) + 'late' }],
  ]) {
    await t.test(name, async () => {
      const api = speakingApi();
      const page = loadPage({ href: PAGE, api });
      page.dispatchMessage({ data: { type: 'tovra.tts.speak', ...data }, origin: OWN });
      await settle();
      assert.deepEqual(api.calls, []);
    });
  }
});

test('speech rate and language', async (t) => {
  const cases = [
    [{ rate: 0 }, 'fa-IR', 1.0],
    [{ rate: -1 }, 'fa-IR', 1.0],
    [{ rate: 2.5 }, 'fa-IR', 1.0],
    [{ rate: '1.5' }, 'fa-IR', 1.0],
    [{ rate: Number.NaN }, 'fa-IR', 1.0],
    [{ rate: 2 }, 'fa-IR', 2],
    [{ rate: 0.5 }, 'fa-IR', 0.5],
    [{}, 'fa-IR', 1.0],
    [{ lang: 'en-US' }, 'en-US', 1.0],
    [{ lang: '' }, '', 1.0],
    [{ lang: 7 }, 'fa-IR', 1.0],
  ];
  for (const [extra, lang, rate] of cases) {
    await t.test(JSON.stringify(extra) + (Number.isNaN(extra.rate) ? ' (NaN)' : ''), async () => {
      const api = speakingApi();
      const page = loadPage({ href: PAGE, api });
      page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'salam', ...extra }, origin: OWN });
      await settle();
      assert.deepEqual(speakArgs(api), [{ text: 'salam', lang, rate }]);
    });
  }
});

test('the shell is probed once per page', async () => {
  const api = speakingApi();
  const page = loadPage({ href: PAGE, api });
  for (const text of ['one', 'two']) {
    page.dispatchMessage({ data: { type: 'tovra.tts.speak', text }, origin: OWN });
    await settle();
  }
  page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN });
  await settle();
  assert.deepEqual(names(api), ['tts_available', 'tts_speak', 'tts_speak']);
  assert.deepEqual(speakArgs(api).map((args) => args.text), ['one', 'two']);
  assert.equal(page.posted.length, 1);
});

test('a caller during the probe in flight hears false', async () => {
  const probe = deferred();
  const api = speakingApi({ tts_available: () => probe.promise });
  const page = loadPage({ href: PAGE, api });
  const first = new OtherWindow();
  const second = new OtherWindow();
  page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: first });
  page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: second });
  page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'early' }, origin: OWN });
  page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
  await settle();
  assert.deepEqual(second.posted, []);
  assert.deepEqual(names(api), ['tts_available']);

  probe.resolve(true);
  await settle();
  assert.equal(first.posted.length, 1);
  assert.deepEqual(second.posted, []);
  assert.deepEqual(names(api), ['tts_available']);

  // Answered now: later callers hear the remembered answer.
  page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: second });
  await settle();
  assert.equal(second.posted.length, 1);
  assert.deepEqual(names(api), ['tts_available']);
});

test('stop asks the shell only once it is known to speak', async (t) => {
  await t.test('before any probe: nothing', async () => {
    const api = speakingApi();
    const page = loadPage({ href: PAGE, api });
    page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
    await settle();
    assert.deepEqual(api.calls, []);
  });
  await t.test('after a probe that said yes', async () => {
    const api = speakingApi();
    const page = loadPage({ href: PAGE, api });
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN });
    await settle();
    page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
    await settle();
    assert.deepEqual(api.calls, [
      { name: 'tts_available', args: {} },
      { name: 'tts_stop', args: {} },
    ]);
  });
  await t.test('after a probe that said no', async () => {
    const api = speakingApi({ tts_available: () => Promise.resolve(false) });
    const page = loadPage({ href: PAGE, api });
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN });
    await settle();
    page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
    await settle();
    assert.deepEqual(names(api), ['tts_available']);
  });
});

test('pong goes to the asking window with its origin as target', async (t) => {
  await t.test('a frame of the service', async () => {
    const page = loadPage({ href: PAGE, api: speakingApi() });
    const frame = new OtherWindow();
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: 'https://x.tovra.ir', source: frame });
    await settle();
    assert.deepEqual(frame.posted, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: 'https://x.tovra.ir' }]);
    assert.deepEqual(Object.keys(frame.posted[0].data), ['type']);
    assert.deepEqual(page.posted, []);
  });
  await t.test('no source: the page itself', async () => {
    const page = loadPage({ href: PAGE, api: speakingApi() });
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: null });
    await settle();
    assert.deepEqual(page.posted, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: OWN }]);
  });
  await t.test('an opaque origin gets "*"', async () => {
    // A page without an origin of its own trusts messages of the same
    // (opaque) origin.
    const page = loadPage({ href: 'data:text/html,hello', api: speakingApi() });
    const frame = new OtherWindow();
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: 'null', source: frame });
    await settle();
    assert.deepEqual(frame.posted, [{ data: { type: 'tovra.tts.pong' }, targetOrigin: '*' }]);
  });
  await t.test('a window that refuses the pong breaks nothing', async () => {
    const api = speakingApi();
    const page = loadPage({ href: PAGE, api });
    page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: new OtherWindow({ throws: true }) });
    await settle();
    page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'still here' }, origin: OWN });
    await settle();
    assert.deepEqual(names(api), ['tts_available', 'tts_speak']);
  });
});

test('no pong and no speech without a working speech command', async (t) => {
  const cases = [
    ['probe answers false', speakingApi({ tts_available: () => Promise.resolve(false) })],
    ['probe answers null', speakingApi({ tts_available: () => Promise.resolve(null) })],
    ['probe rejects', speakingApi({ tts_available: () => Promise.reject('no tts backend') })],
    ['command refused', fakePageApi({})],
    ['invoke throws', speakingApi({ tts_available: () => { throw new Error('boom'); } })],
    ['invoke answers no promise', speakingApi({ tts_available: () => true })],
    ['no page API', undefined],
    ['page API without core', {}],
    ['core without invoke', { core: {} }],
    ['invoke not a function', { core: { invoke: 'tts' } }],
  ];
  for (const [name, api] of cases) {
    await t.test(name, async () => {
      const page = loadPage({ href: PAGE, api });
      const frame = new OtherWindow();
      page.dispatchMessage({ data: { type: 'tovra.tts.ping' }, origin: OWN, source: frame });
      page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'salam' }, origin: OWN });
      page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
      await settle();
      assert.deepEqual(frame.posted, []);
      assert.deepEqual(page.posted, []);
      if (api && api.calls) assert.deepEqual(names(api), ['tts_available']);
    });
  }
});

test('a refused speak or stop call stays quiet', async () => {
  const api = speakingApi({
    tts_speak: () => Promise.reject('Command tts_speak not allowed by ACL'),
    tts_stop: () => Promise.reject('Command tts_stop not allowed by ACL'),
  });
  const page = loadPage({ href: PAGE, api });
  page.dispatchMessage({ data: { type: 'tovra.tts.speak', text: 'salam' }, origin: OWN });
  await settle();
  page.dispatchMessage({ data: { type: 'tovra.tts.stop' }, origin: OWN });
  await settle();
  // An unhandled rejection would fail this test run.
  assert.deepEqual(names(api), ['tts_available', 'tts_speak', 'tts_stop']);
});
