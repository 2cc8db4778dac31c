"""The command channel end to end: who may call what, the invoke key, the
dispatcher's table, the gate and ready commands, and the second copy started
by tovra_open_app_window.

Every caller is a page served by the stand-in that runs one table of calls
through window.__WEBSHELL__.core.invoke and reports every reply; the test
compares each caller's replies with what its window label and origin allow.
One shell start serves every caller: the main window walks a chain of pages on
several hosts, and the panel page opens one window per label of interest.

No caller here runs in the shell's local page (the built-in front end): the
main window shows it only when its start address does not begin with "http"
(a first argument such as HTTPS://app.tovra.ir/... does that, see
test_startup), and that page is empty, with no script of ours to make calls.
A page is judged "local" by its origin alone; the access check's unit tests
cover that case.
"""

import functools
import json
import os
import time
import unittest
from urllib.parse import urlsplit

import e2elib
from e2elib import CALL_JS as BASE_CALL_JS
from e2elib import (PANEL_ADDRESS, E2ETestCase, find_windows, is_mapped, recorded_calls, wait_window,
                    window_geometry, wm_state)

PANEL_PATH = "/app/materials"
SERVICE = "https://app.tovra.ir"

CALL_JS = BASE_CALL_JS + """
async function runTable(calls) {
  const replies = {};
  for (const [name, args] of calls) replies[name] = await call(name, args);
  return replies;
}
function later(ms) { return new Promise(done => setTimeout(done, ms)); }
// Settles once a frame of this page has posted "done", or after a while, so a
// broken frame shows up as a missing report rather than a hang. Listening
// starts now, before any frame can have finished.
const frameDone = new Promise(done => {
  window.addEventListener('message', e => { if (e.data === 'done') done(); });
  setTimeout(done, 15000);
});
"""

script_page = functools.partial(e2elib.script_page, call_js=CALL_JS)


# The same table for every caller. The near misses have the length of a real
# command and differ from it in one letter or only in case.
TABLE = [
    ["tts_available", {}],
    ["plugin:app|version", {}],
    ["dovu_devtools", {}],
    ["plugin:window|set_title", {"title": "renamed"}],
    ["tovra_gate_open", {}],
    ["tovra_app_ready", {}],
    ["tts_availablx", {}],
    ["tts_availablE", {}],
    ["TTS_AVAILABLE", {}],
    ["tovra_gate_opeN", {}],
]
NEAR_MISSES = ["tts_availablx", "tts_availablE", "TTS_AVAILABLE", "tovra_gate_opeN"]


def refused(name):
    return {"err": f"Command {name} not allowed by ACL"}


def expected_replies(admitted, own_page=False):
    """What each command of TABLE answers a caller with this access."""
    if not admitted:
        return {name: refused(name) for name, _args in TABLE}
    replies = {
        "tts_available": {"ok": True},
        "plugin:app|version": {"ok": "1.0.0"},
        "dovu_devtools": {"err": "command dovu_devtools not found"},
        # Outside the capability's list even for the own page.
        "plugin:window|set_title": refused("plugin:window|set_title"),
        "tovra_gate_open": {"ok": None} if own_page else {"err": "gate: not the application's own page"},
        "tovra_app_ready": {"ok": None} if own_page else {"err": "ready: not the application's own page"},
    }
    # Only exact names are in the capability, so a near miss never gets past the check.
    replies.update({name: refused(name) for name in NEAR_MISSES})
    return replies


def caller_page(who, then_js="", extra_html=""):
    """A page that runs TABLE, reports as `who`, then runs `then_js`."""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>caller {who}</title></head><body>
{extra_html}
<script>
{CALL_JS}
window.addEventListener('load', async function () {{
  const replies = await runTable({json.dumps(TABLE)});
  await report({{kind: 'caller', who: {json.dumps(who)}, href: location.href, top: window.top === window,
                webshell: typeof window.__WEBSHELL__, panel_url: typeof window.__VX_PANEL_URL,
                replies: replies}});
  {then_js}
}});
</script>
</body></html>
"""


def frame(src):
    return f'<iframe src="{src}" width="200" height="100"></iframe>'


def go_to(url):
    return f"location.href = {json.dumps(url)};"


def wait_for_frame_then(js):
    return f"await frameDone; {js}"


def tell_parent():
    return "parent.postMessage('done', '*');"


# label given to tovra_open_window (None: the default), the caller's name,
# whether the capability admits its window label.
WINDOWS = [
    ("tovra-battle-1", "window tovra-battle-1", True),
    ("private-x", "window private-x", True),
    (None, "window tovra-game", False),
    ("Main", "window Main", False),
]

# The main window's walk after the panel page: name, address, admitted.
MAIN_CHAIN = [
    ("main on the second host", "https://www.tovra.ir/caller/second", True),
    ("main on a deeper sub-domain", "https://deep.sub.tovra.ir/caller/deep", True),
    ("main on the bare domain", "https://tovra.ir/caller/bare", False),
    ("main over http", "http://app.tovra.ir/caller/http", False),
    ("main on a foreign host", "https://evil.example/caller/foreign", False),
]


def shell_processes(shell_pid, binary):
    """pid -> argv of every running copy of the shell binary started by the shell (itself included)."""
    real = os.path.realpath(binary)
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as handle:
                argv = [part.decode("utf-8", "replace") for part in handle.read().split(b"\0")[:-1]]
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # stat fields after the name: state, ppid, pgrp, session.
        if exe == real and int(fields[3]) == shell_pid:
            found[int(entry)] = argv
    return found


class CallerTableTest(E2ETestCase):

    def test_every_caller_gets_what_its_label_and_origin_allow(self):
        self.install_recorder("spd-say")

        def serve(url, html):
            parts = urlsplit(url)
            self.standin.page(parts.path, html, host=parts.hostname)

        # The walk of the main window, last page first so each knows the next.
        serve("https://www.tovra.ir/frame/in-foreign", caller_page("second-host frame in a foreign page",
                                                                   tell_parent()))
        next_url = None
        for who, url, _admitted in reversed(MAIN_CHAIN):
            if url.startswith("https://evil.example"):
                html = caller_page(who, wait_for_frame_then(""), frame("https://www.tovra.ir/frame/in-foreign"))
            else:
                html = caller_page(who, go_to(next_url) if next_url else "")
            serve(url, html)
            next_url = url
        serve("https://evil.example/frame/in-own", caller_page("foreign frame in the own page", tell_parent()))

        opens = ""
        for i, (label, who, _admitted) in enumerate(WINDOWS):
            args = {"url": f"{SERVICE}/caller/w{i}"}
            if label is not None:
                args["label"] = label
            opens += f"await call('tovra_open_window', {json.dumps(args)});"
            serve(args["url"], caller_page(who))
        self.standin.page(PANEL_PATH, caller_page(
            "main on the own page", wait_for_frame_then(opens + go_to(next_url)),
            frame("https://evil.example/frame/in-own")), host="app.tovra.ir")

        expected = {"main on the own page": expected_replies(True, own_page=True),
                    "foreign frame in the own page": expected_replies(False),
                    # Judged by its own origin; the window it sits in is not the own page.
                    "second-host frame in a foreign page": expected_replies(True)}
        expected.update({who: expected_replies(admitted) for who, _url, admitted in MAIN_CHAIN})
        expected.update({who: expected_replies(admitted) for _label, who, admitted in WINDOWS})

        shell = self.start_shell()
        reports = {}
        deadline = time.monotonic() + 60
        while set(reports) != set(expected) and time.monotonic() < deadline:
            reports = {r["who"]: r for r in self.standin.reports(kind="caller")}
            time.sleep(0.1)
        self.assertEqual(sorted(reports), sorted(expected), "\n".join(shell.lines()[-20:]))

        for who, replies in expected.items():
            with self.subTest(caller=who):
                self.assertEqual(reports[who]["replies"], replies)
                self.assertEqual(reports[who]["webshell"], "object")
        # The start values go to the main window's top frame only.
        self.assertEqual(reports["main on the own page"]["panel_url"], "string")
        for who in ("foreign frame in the own page", "second-host frame in a foreign page"):
            self.assertEqual((reports[who]["top"], reports[who]["panel_url"]), (False, "undefined"), who)
        self.assertEqual(reports["main on the own page"]["href"], PANEL_ADDRESS)
        # Four windows of their own besides the main window, one per label.
        self.assertEqual(len(find_windows(pid=shell.pid)), 1 + len(WINDOWS))


class InvokeKeyTest(E2ETestCase):

    def test_a_page_reaches_the_shell_only_through_the_carrier(self):
        # The key and the message handler live in the layer's isolated world:
        # the page's world sees no handler, the old custom-scheme transport is
        # gone, and whatever the page puts on the call bus is carried with the
        # real key and judged like any call (nothing is dropped).
        self.install_recorder("spd-say")
        self.standin.page(PANEL_PATH, script_page("""
      const raw = [];
      for (const name of ['tts_available', 'tts_stop']) {
        try {
          const reply = await fetch('webshell-ipc://localhost/' + name,
                                    {method: 'POST', body: JSON.stringify({key: 'forged', args: {}})});
          raw.push({status: reply.status});
        } catch (e) {
          raw.push({failed: true});
        }
      }
      const handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.webshell);
      const bus = await new Promise(done => {
        window.addEventListener('webshell:reply', e => { if (e.detail.startsWith('forged-1\\n')) done(e.detail); });
        window.dispatchEvent(new CustomEvent('webshell:call', {detail: 'forged-1\\n"tts_stop"\\n{}'}));
      });
      return {raw: raw, handler: handler, bus: bus, real: await call('tts_stop', {})};
""", tag="forged"), host="app.tovra.ir")
        shell = self.start_shell()
        report = self.standin.wait_report(lambda b: b["tag"] == "forged", timeout=40)
        value = report["value"]
        self.assertEqual(value["raw"], [{"failed": True}] * 2)
        self.assertFalse(value["handler"])
        self.assertEqual(value["bus"], "forged-1\n1null")
        self.assertEqual(value["real"], {"ok": None})
        # Both tts_stop calls ran spd-say -C; the fetches reached nothing.
        self.assertEqual([run["argv"] for run in recorded_calls("spd-say")], [["-C"], ["-C"]])
        self.assertEqual([line for line in shell.lines() if "dropped" in line], [])


class LongTextTest(E2ETestCase):
    """A long string member of the arguments travels beside their JSON (see
    the page API); the command gets the same value as through the JSON."""

    def test_long_texts_arrive_whole_and_in_their_place(self):
        self.standin.page(PANEL_PATH, script_page("""
      const heard = [];
      await window.__WEBSHELL__.event.listen('long-echo', e => heard.push(e.payload));
      const ascii = 'a'.repeat(70000);
      // Escapes, a NUL, a line feed, two- and three-byte and astral characters.
      const mixed = ('\\u00e9\\u20ac\\ud83d\\ude00\\u0000\\n"\\\\\\\\x').repeat(12000);
      const cases = {
        ascii: {payload: ascii},
        mixed: {payload: mixed},
        // Members before and after the long one keep their place.
        placed: {payload: {a: 1}, event: 'long-echo', b: ascii, c: 2},
        boundary: {payload: 'q'.repeat(65536)},
        below: {payload: 'r'.repeat(65535)},
      };
      const replies = {};
      for (const [name, args] of Object.entries(cases)) {
        args.event = 'long-echo';
        replies[name] = await call('plugin:event|emit', args);
      }
      // The engine cannot carry a lone surrogate; such a text is refused, never cut.
      replies.lone = await call('plugin:event|emit', {event: 'long-echo', payload: ascii + '\\ud800' + ascii});
      // A long text of another call, or one that a page script sends on its
      // own, never lands in the next call.
      window.dispatchEvent(new MessageEvent('webshell:part', {data: 'x:forged', lastEventId: '999999\\nevent'}));
      replies.after_forged = await call('plugin:event|emit', {event: 'long-echo', payload: 'short'});
      // However short, no more long texts than the size limit could hold.
      const refusal = new Promise(done => window.addEventListener('webshell:reply', e => {
        if (e.detail.startsWith('many\\n')) done(JSON.parse(e.detail.slice(6)));
      }));
      for (let i = 0; i <= 1024; i++)
        window.dispatchEvent(new MessageEvent('webshell:part', {data: '', lastEventId: 'many\\nk' + i}));
      window.dispatchEvent(new MessageEvent('webshell:call', {data: '{}', lastEventId: 'many\\n"plugin:app|version"'}));
      replies.many = {err: await refusal};
      await later(300);
      return {replies, heard: heard.map(p => typeof p === 'string'
                  ? {length: p.length, same: p === ascii || p === mixed || /^q+$|^r+$/.test(p), text: p.length < 100 ? p : null}
                  : p),
              mixed_same: heard[1] === mixed};
""", "long"), host="app.tovra.ir")
        self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "long", timeout=40)["value"]
        ok = {"ok": None}
        self.assertEqual(value["replies"], {"ascii": ok, "mixed": ok, "placed": ok, "boundary": ok, "below": ok,
                                            "lone": {"err": "the call is not valid JSON"}, "after_forged": ok,
                                            "many": {"err": "the call is too large"}})
        self.assertEqual(value["heard"], [
            {"length": 70000, "same": True, "text": None},
            {"length": 10 * 12000, "same": True, "text": None},
            {"a": 1},
            {"length": 65536, "same": True, "text": None},
            {"length": 65535, "same": True, "text": None},
            {"length": 5, "same": False, "text": "short"},
        ])
        self.assertTrue(value["mixed_same"])


class GateAndReadyTest(E2ETestCase):

    SNAPSHOT_JS = """
      async function snapshot() {
        const out = {};
        for (const q of ['inner_size', 'outer_position', 'is_maximized', 'is_fullscreen', 'is_visible',
                         'is_decorated', 'title', 'get_all_windows'])
          out[q] = await call('plugin:window|' + q, {});
        return out;
      }
"""

    def test_gate_shows_the_own_page_and_ready_changes_no_window(self):
        self.standin.page(PANEL_PATH, script_page(self.SNAPSHOT_JS + """
      const before = await snapshot();
      const gate = await call('tovra_gate_open', {});
      const show = await call('tovra_gate_show', {});
      const ready = [];
      for (let i = 0; i < 3; i++) ready.push(await call('tovra_app_ready', {}));
      await later(300);
      return {before: before, gate: gate, show: show, ready: ready, after: await snapshot()};
""", tag="gate"), host="app.tovra.ir")
        shell = self.start_shell()
        window = wait_window(pid=shell.pid)
        geometry = window_geometry(window)
        states = wm_state(window)
        report = self.standin.wait_report(lambda b: b["tag"] == "gate", timeout=40)
        value = report["value"]
        self.assertEqual((value["gate"], value["show"]), ({"ok": None}, {"ok": None}))
        self.assertEqual(value["ready"], [{"ok": None}] * 3)
        self.assertEqual(value["after"], value["before"])
        self.assertEqual(value["before"]["is_visible"], {"ok": True})
        self.assertEqual(value["before"]["get_all_windows"], {"ok": ["main"]})
        self.assertTrue(is_mapped(window))
        self.assertEqual((window_geometry(window), wm_state(window)), (geometry, states))
        self.assertEqual(find_windows(pid=shell.pid), [window])

    def test_gate_and_ready_refuse_other_pages(self):
        # Another path of the service host is still the own page; the own
        # page's host in another window, or another admitted host, is not.
        gate_and_ready = """
      return [await call('tovra_gate_open', {}), await call('tovra_gate_show', {}),
              await call('tovra_app_ready', {})];
"""
        open_battle = ("await call('tovra_open_window', "
                       "{url: 'https://app.tovra.ir/gate/battle', label: 'tovra-battle-7'});")
        self.standin.page(PANEL_PATH, script_page(open_battle + gate_and_ready, "own",
                                                  then_js=go_to("https://app.tovra.ir/gate/other")), host="app.tovra.ir")
        self.standin.page("/gate/other", script_page(gate_and_ready, "other path",
                                                     then_js=go_to("https://sub.tovra.ir/gate/sub")), host="app.tovra.ir")
        self.standin.page("/gate/sub", script_page(gate_and_ready, "sub-domain"), host="sub.tovra.ir")
        self.standin.page("/gate/battle", script_page(gate_and_ready, "battle"), host="app.tovra.ir")
        self.start_shell()
        own = [{"ok": None}] * 3
        refused = [{"err": "gate: not the application's own page"}] * 2 + [
            {"err": "ready: not the application's own page"}]
        for tag, replies in [("own", own), ("other path", own), ("sub-domain", refused), ("battle", refused)]:
            with self.subTest(tag=tag):
                report = self.standin.wait_report(lambda b, tag=tag: b["tag"] == tag, timeout=40)
                self.assertEqual(report["value"], replies)


class OpenAppWindowTest(E2ETestCase):

    def test_a_second_copy_starts_on_the_normalised_address(self):
        self.standin.page(PANEL_PATH, script_page("""
      const refusals = [];
      for (const args of [{url: 'http://app.tovra.ir/app/materials/second'},
                          {url: 'https://evil.example/app/materials/second'},
                          {url: 'https://www.tovra.ir/app/materials/second'},
                          {url: 'mailto:someone@app.tovra.ir'},
                          {url: 'not an address'},
                          {url: 'https://app.tovra.ir:99999/x'},
                          {url: 5}, {}])
        refusals.push(await call('tovra_open_app_window', args));
      await report({kind: 'refusals', value: refusals});
      while ((await fetch('/go', {cache: 'no-store'})).status !== 204) await later(50);
      return await call('tovra_open_app_window',
                        {url: 'HTTPS://APP.tovra.ir:443/app/materials/../materials/second?x=1#top'});
""", tag="open"), host="app.tovra.ir")
        self.standin.page("/app/materials/second", """<!doctype html><html><body><script>
window.addEventListener('load', function () {
  fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                     body: JSON.stringify({kind: 'second', href: location.href, panel_url: window.__VX_PANEL_URL})});
});
</script></body></html>""", host="app.tovra.ir")
        shell = self.start_shell()
        binary = os.environ["TOVRA_BIN"]

        refusals = self.standin.wait_report(lambda b: b["kind"] == "refusals", timeout=40)["value"]
        foreign = {"err": "foreign host refused"}
        bad = {"err": "bad address"}
        self.assertEqual(refusals[:6], [foreign, foreign, foreign, foreign, bad, bad])
        self.assertEqual(refusals[6], {"err": "invalid args `url` for command `tovra_open_app_window`: "
                                              "expected a string"})
        self.assertEqual(refusals[7], {"err": "invalid args `url` for command `tovra_open_app_window`: "
                                              "missing required key"})
        # The process is started before the reply goes out, so none of these started one.
        self.assertEqual(list(shell_processes(shell.pid, binary)), [shell.pid])

        self.standin.route("/go", 204, method="GET")
        self.assertEqual(self.standin.wait_report(lambda b: b["tag"] == "open")["value"], {"ok": None})
        normal = "https://app.tovra.ir/app/materials/second?x=1#top"
        copies = shell_processes(shell.pid, binary)
        self.assertEqual(len(copies), 2, copies)
        [child] = [pid for pid in copies if pid != shell.pid]
        self.assertEqual(copies[child], [os.path.realpath(binary), normal])

        second = self.standin.wait_report(lambda b: b["kind"] == "second", timeout=40)
        self.assertEqual(second["href"], normal)
        # The argument became the second copy's start address as it was given to it.
        self.assertEqual(second["panel_url"], normal)
        wait_window(pid=child)
        [request] = self.standin.requests(path="/app/materials/second", method="GET")
        self.assertEqual((request["scheme"], request["host"], request["query"]), ("https", "app.tovra.ir", "x=1"))


if __name__ == "__main__":
    unittest.main()
