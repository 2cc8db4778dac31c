import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Clock, START, TabStorage, loadPage } from './fake_window.mjs';

const SITE = 'https://app.tovra.ir';
const KEEP = ['auth', 'next', 'redirect', 'share', 'tovra_sso', 'signin', 'login', 'ticket'];

// The guard's decision function, taken from a page where the guard itself
// leaves the window alone.
function scopeTarget() {
  const page = loadPage({ href: SITE + '/app/materials' });
  assert.deepEqual(page.replaced, []);
  return page.window.__vxScopeTarget;
}

test('scopeTarget', async (t) => {
  const target = scopeTarget();
  const cases = [
    // [start, here, referrer, sent back]
    // launcher entry paths
    [START, SITE, '', true],
    [START, SITE + '/', '', true],
    [START, SITE + '/index.html', '', true],
    [START, SITE + '/index.htm', '', true],
    [START, SITE + '/home', '', true],
    [START, SITE + '/?lang=fa#top', '', true],
    [START, SITE + '/home/', '', false],
    [START, SITE + '/Home', '', false],
    [START, SITE + '/index.php', '', false],
    // the own panel and its sub-paths
    [START, SITE + '/app/materials', '', false],
    [START, SITE + '/app/materials/', '', false],
    [START, SITE + '/app/materials/x', '', false],
    [START, SITE + '/app/materials?standalone=1', '', false],
    [START, SITE + '/app/materialsx', '', false],
    [START, SITE + '/app/materialsx', SITE + '/', true],
    [START, SITE + '/api/x', '', false],
    // keep parameters, by key, whatever their value
    ...KEEP.map((key) => [START, SITE + '/?' + key + '=', '', false]),
    [START, SITE + '/?auth=1', '', false],
    [START, SITE + '/index.html?ticket=', '', false],
    [START, SITE + '/home?lang=fa&next=%2Fapp%2Fx', '', false],
    [START, SITE + '/?authx=1', '', true],
    [START, SITE + '/?Auth=1', '', true],
    [START, SITE + '/?x=auth', '', true],
    [START, SITE + '/app/other?share=', SITE + '/home', false],
    // the referrer rule
    [START, SITE + '/app/other', SITE + '/home', true],
    [START, SITE + '/app/other', SITE + '/', true],
    [START, SITE + '/app/other', SITE + '/index.html?x=1', true],
    [START, SITE + '/app/other', SITE + '/app/materials', false],
    [START, SITE + '/app/other', 'https://www.tovra.ir/', false],
    [START, SITE + '/app/other', 'http://app.tovra.ir/', false],
    [START, SITE + '/app/other', 'not an address', false],
    [START, SITE + '/app/other', '', false],
    // other origins
    [START, 'https://www.tovra.ir/', '', false],
    [START, 'https://sub.tovra.ir/', SITE + '/', false],
    [START, 'http://app.tovra.ir/', '', false],
    [START, 'https://app.tovra.ir:8443/', '', false],
    [START, 'https://evil.example/', '', false],
    // the browser panel goes anywhere
    [SITE + '/app/browser', SITE + '/', '', false],
    [SITE + '/app/browser?standalone=1', SITE + '/home', '', false],
    [SITE + '/app/browser/tab', SITE + '/', '', false],
    [SITE + '/app/browser', SITE + '/app/other', SITE + '/', false],
    // start addresses without an /app/ segment
    [SITE + '/materials', SITE + '/', '', false],
    [SITE + '/app/', SITE + '/', '', false],
    [SITE + '/', SITE + '/', '', false],
    [SITE + '/x/app/materials', SITE + '/', '', false],
    [SITE + '/app/games/chess', SITE + '/', '', true],
    [SITE + '/app/games/chess', SITE + '/app/games/go', '', false],
    // things that are no addresses
    ['', SITE + '/', '', false],
    ['garbage', SITE + '/', '', false],
    [START, 'garbage', '', false],
  ];
  for (const [start, here, referrer, back] of cases) {
    await t.test(`${start} | ${here} | ${referrer}`, () => {
      const expected = back ? new URL(start).href : '';
      assert.equal(target(start, here, referrer), expected);
    });
  }
});

test('the launcher page is sent back to the start address', () => {
  const storage = new TabStorage();
  const clock = new Clock();
  const page = loadPage({ href: SITE + '/', storage, clock, bootLang: 'fa' });
  assert.deepEqual(page.replaced, [START]);
  assert.deepEqual(JSON.parse(storage.items.get('tovra.scope.bounce')), { n: 1, t: clock.now });
  assert.equal(page.window.__VX_SCOPE_GUARD__, true);
});

test('pages the guard leaves alone are not touched', async (t) => {
  for (const [name, options] of [
    ['own panel', { href: SITE + '/app/materials/x' }],
    ['sub-frame on the launcher page', { href: SITE + '/', topFrame: false }],
    ['no start value', { href: SITE + '/', panelUrl: undefined }],
    ['empty start value', { href: SITE + '/', panelUrl: '' }],
    ['start value not a string', { href: SITE + '/', panelUrl: 42 }],
    ['unreadable referrer counts as none', { href: SITE + '/app/other', referrerThrows: true }],
  ]) {
    await t.test(name, () => {
      const storage = new TabStorage();
      const page = loadPage({ storage, ...options });
      assert.deepEqual(page.replaced, []);
      assert.equal(storage.items.size, 0);
    });
  }
});

test('an unreadable referrer does not stop the launcher rule', () => {
  const page = loadPage({ href: SITE + '/home', referrerThrows: true });
  assert.deepEqual(page.replaced, [START]);
});

test('the referrer rule bounces on load', () => {
  const page = loadPage({ href: SITE + '/app/other', referrer: SITE + '/home' });
  assert.deepEqual(page.replaced, [START]);
});

test('a second run of the script in the same page bounces once', () => {
  const storage = new TabStorage();
  const page = loadPage({ href: SITE + '/', storage, runs: 2 });
  assert.deepEqual(page.replaced, [START]);
  assert.equal(JSON.parse(storage.items.get('tovra.scope.bounce')).n, 1);
});

// One tab: each load is a fresh page sharing the tab's session storage.
function bounces(storage, clock, times) {
  return times.map((at) => {
    clock.now = at;
    return loadPage({ href: SITE + '/', storage, clock }).replaced.length === 1;
  });
}

test('three bounces within 15 s, then none until 15 s after the latest', () => {
  const storage = new TabStorage();
  const t0 = 1_700_000_000_000;
  const clock = new Clock(t0);
  assert.deepEqual(bounces(storage, clock, [t0, t0 + 1000, t0 + 2000, t0 + 3000]), [true, true, true, false]);
  // The refused fourth load did not touch the record.
  assert.deepEqual(JSON.parse(storage.items.get('tovra.scope.bounce')), { n: 3, t: t0 + 2000 });
  assert.deepEqual(bounces(storage, clock, [t0 + 2000 + 14999]), [false]);
  assert.deepEqual(bounces(storage, clock, [t0 + 2000 + 15000]), [true]);
  assert.deepEqual(JSON.parse(storage.items.get('tovra.scope.bounce')), { n: 1, t: t0 + 17000 });
});

test('every bounce restarts the 15 s', () => {
  const storage = new TabStorage();
  const t0 = 1_700_000_000_000;
  const clock = new Clock(t0);
  assert.deepEqual(bounces(storage, clock, [t0, t0 + 10000, t0 + 20000, t0 + 30000]), [true, true, true, false]);
});

test('stored bounce records', async (t) => {
  const now = 1_700_000_000_000;
  const cases = [
    // [stored value, bounces, count written]
    [JSON.stringify({ n: 2, t: now - 1000 }), true, 3],
    [JSON.stringify({ n: 3, t: now - 1000 }), false, null],
    [JSON.stringify({ n: 2.9, t: now - 1000 }), true, 3],
    [JSON.stringify({ n: 9, t: now - 15000 }), true, 1],
    [JSON.stringify({ n: '5', t: now - 1000 }), true, 1],
    [JSON.stringify({ n: 5, t: String(now) }), true, 1],
    [JSON.stringify({ n: 5 }), true, 1],
    [JSON.stringify([5, now]), true, 1],
    ['5', true, 1],
    ['null', true, 1],
  ];
  for (const [stored, bounced, written] of cases) {
    await t.test(stored, () => {
      const storage = new TabStorage();
      storage.items.set('tovra.scope.bounce', stored);
      const page = loadPage({ href: SITE + '/', storage, clock: new Clock(now) });
      assert.deepEqual(page.replaced, bounced ? [START] : []);
      const record = JSON.parse(storage.items.get('tovra.scope.bounce') ?? 'null');
      if (written === null) assert.equal(storage.items.get('tovra.scope.bounce'), stored);
      else assert.deepEqual(record, { n: written, t: now });
    });
  }
});

test('without session storage the count travels in the address', async (t) => {
  const cases = [
    // [storage, here, address gone to or null]
    ['unavailable', SITE + '/', START + '&vxb=1'],
    ['full', SITE + '/', START + '&vxb=1'],
    ['unreadable record', SITE + '/', START + '&vxb=1'],
    ['unavailable', SITE + '/?vxb=1', START + '&vxb=2'],
    ['unavailable', SITE + '/?lang=fa&vxb=', START + '&vxb=1'],
    ['unavailable', SITE + '/?vxb=2', null],
    ['unavailable', SITE + '/index.html?a=1&vxb=17', null],
    ['unavailable', SITE + '/?xvxb=5', START + '&vxb=1'],
    ['unavailable', SITE + '/app/other?vxb=1', null],
  ];
  for (const [mode, here, expected] of cases) {
    await t.test(`${mode} ${here}`, () => {
      const storage = new TabStorage(mode === 'unreadable record' ? 'ok' : mode);
      if (mode === 'unreadable record') storage.items.set('tovra.scope.bounce', '{not json');
      const page = loadPage({ href: here, storage });
      assert.deepEqual(page.replaced, expected ? [expected] : []);
    });
  }
});

test('the fallback replaces a vxb value already in the start address', () => {
  const start = SITE + '/app/materials?vxb=7&standalone=1';
  const page = loadPage({ href: SITE + '/', panelUrl: start, storage: new TabStorage('unavailable') });
  assert.deepEqual(page.replaced, [SITE + '/app/materials?vxb=1&standalone=1']);
});

test('without session storage the bounces stop after the second', () => {
  // Each bounce lands on the start address; when the service sends the
  // window on to its launcher again, the address it came from is kept.
  const storage = new TabStorage('unavailable');
  const gone = [];
  let here = SITE + '/';
  for (let i = 0; i < 4; i++) {
    const page = loadPage({ href: here, storage });
    if (page.replaced.length === 0) break;
    gone.push(page.replaced[0]);
    here = SITE + '/' + new URL(page.replaced[0]).search;
  }
  assert.deepEqual(gone, [START + '&vxb=1', START + '&vxb=2']);
});
