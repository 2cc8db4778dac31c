"""The command channel and events against hostile pages, end to end: one
test per way a page could hurt the shell or reach what it must not.

Each hostile page is served by the stand-in and reports what it saw; the
tests compare that with what the channel promises and read the shell's
output lines and its resident memory from /proc.
"""

import functools
import json
import time
import unittest

import e2elib
from e2elib import CALL_JS as BASE_CALL_JS
from e2elib import E2ETestCase, proc_status_kib

PANEL_PATH = "/app/materials"
TOO_DEEP = "the call's arguments nest too deeply"
TOO_LARGE = "the call is too large"

CALL_JS = BASE_CALL_JS + """
function later(ms) { return new Promise(done => setTimeout(done, ms)); }
// Puts a call straight on the carrier's bus, as any page script can, and
// resolves with the carrier's answer: {ok} or {err}.
let forged = 0;
function busCall(nameJson, argsText) {
  const id = 'bus-' + (++forged);
  return new Promise(done => {
    window.addEventListener('webshell:reply', function seen(e) {
      if (!e.detail.startsWith(id + '\\n')) return;
      window.removeEventListener('webshell:reply', seen);
      const value = JSON.parse(e.detail.slice(id.length + 2));
      done(e.detail.charAt(id.length + 1) === '1' ? {ok: value} : {err: value});
    });
    window.dispatchEvent(new CustomEvent('webshell:call', {detail: id + '\\n' + nameJson + '\\n' + argsText}));
  });
}
// Waits until the stand-in answers GET path with 204.
async function until(path) {
  while ((await fetch(path, {cache: 'no-store'})).status !== 204) await later(50);
}
"""

script_page = functools.partial(e2elib.script_page, call_js=CALL_JS)


def js_text(text):
    """A JavaScript string literal of `text`, safe inside an inline script."""
    return json.dumps(text).replace("</", "<\\/")


def open_window(url, label):
    return f"await call('tovra_open_window', {json.dumps({'url': url, 'label': label})});"



class DeepCallTest(E2ETestCase):

    def test_deep_calls_get_the_nesting_error_and_the_shell_keeps_answering(self):
        self.standin.page(PANEL_PATH, script_page("""
      function nested(depth) { let v = 0; for (let i = 0; i < depth; i++) v = [v]; return v; }
      function nestedText(depth) { return '['.repeat(depth) + ']'.repeat(depth); }
      const out = {};
      for (const depth of [100000, 1000000]) {
        out['invoke ' + depth] = await call('plugin:event|emit', {event: 'deep', payload: nested(depth)});
        out['bus ' + depth] = await busCall('"plugin:event|emit"',
                                            '{"event":"deep","payload":' + nestedText(depth) + '}');
        out['after ' + depth] = await call('plugin:app|version', {});
      }
      // The arguments object is one level: 127 arrays inside it make 128.
      out['at the limit'] = await busCall('"plugin:event|emit"', '{"event":"deep","payload":' + nestedText(127) + '}');
      out['past the limit'] = await busCall('"plugin:event|emit"', '{"event":"deep","payload":' + nestedText(128) + '}');
      return out;
""", "deep"), host="app.tovra.ir")
        shell = self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "deep", timeout=60)["value"]
        for depth in (100000, 1000000):
            with self.subTest(depth=depth):
                self.assertEqual(value[f"invoke {depth}"], {"err": TOO_DEEP})
                self.assertEqual(value[f"bus {depth}"], {"err": TOO_DEEP})
                self.assertEqual(value[f"after {depth}"], {"ok": "1.0.0"})
        self.assertEqual(value["at the limit"], {"ok": None})
        self.assertEqual(value["past the limit"], {"err": TOO_DEEP})
        self.assertIsNone(shell.proc.poll())


class LargeCallTest(E2ETestCase):

    def test_a_huge_foreign_call_costs_the_shell_nothing(self):
        # The main window's own page opens a heartbeat window, then goes to a
        # foreign page that makes 200 MiB calls through invoke and on the bus.
        self.standin.page("/hb", script_page("""
      const beats = [];
      let stop = false;
      (async () => { await until('/hb-stop'); stop = true; })();
      while (!stop) {
        const sent = Date.now();
        const reply = await call('plugin:app|version', {});
        beats.push({sent: sent, answered: Date.now(), ok: reply.ok === '1.0.0'});
        await later(50);
      }
      return beats;
""", "heartbeat"), host="app.tovra.ir")
        self.standin.page(PANEL_PATH, script_page(
            open_window("https://app.tovra.ir/hb", "tovra-battle-1") + """
      await later(500);
      location.href = 'https://evil.example/big';
""", "own"), host="app.tovra.ir")
        self.standin.page("/big", script_page("""
      await report({kind: 'big-ready'});
      await until('/big-go');
      const big = 'x'.repeat(200 << 20);
      const calls = [];
      const start = Date.now();
      for (let round = 0; round < 3; round++) {
        calls.push(await call('tovra_app_ready', {data: big}));
        calls.push(await busCall('"tovra_app_ready"', '{"data":"' + big + '"}'));
      }
      return {start: start, end: Date.now(), calls: calls};
""", "big"), host="evil.example")
        shell = self.start_shell()
        self.standin.wait_report(lambda b: b.get("kind") == "big-ready", timeout=40)
        time.sleep(0.5)
        rss_before = proc_status_kib(shell.pid, "VmRSS")
        peak_before = proc_status_kib(shell.pid, "VmHWM")
        self.standin.route("/big-go", 204, method="GET")
        big = self.standin.wait_report(lambda b: b.get("tag") == "big", timeout=120)["value"]
        peak_after = proc_status_kib(shell.pid, "VmHWM")
        self.standin.route("/hb-stop", 204, method="GET")
        beats = self.standin.wait_report(lambda b: b.get("tag") == "heartbeat", timeout=40)["value"]

        self.assertEqual(big["calls"], [{"err": TOO_LARGE}] * 6)
        growth_mib = (max(peak_after, peak_before) - rss_before) / 1024
        self.assertLess(growth_mib, 64)
        self.assertTrue(all(beat["ok"] for beat in beats))
        # Beats went on before, during and after the large calls.
        during = [b for b in beats if big["start"] <= b["sent"] <= big["end"]]
        self.assertTrue(any(b["answered"] < big["start"] for b in beats))
        self.assertTrue(during)
        self.assertTrue(any(b["sent"] > big["end"] for b in beats))
        gaps = [later["sent"] - earlier["answered"] for earlier, later in zip(beats, beats[1:])]
        late = max(b["answered"] - b["sent"] for b in during)
        print(f"\n200 MiB calls: {big['end'] - big['start']} ms for 6; shell peak RSS growth {growth_mib:.1f} MiB; "
              f"heartbeat: {len(during)} beats meanwhile, slowest answer {late} ms, "
              f"longest gap {max(gaps)} ms (50 ms wanted)")


class LogLineTest(E2ETestCase):

    def test_a_name_with_line_breaks_writes_one_escaped_line(self):
        # A name longer than any command is refused as it arrives, with one
        # line; a short one is simply not allowed, with none.
        self.standin.page("/names", script_page("""
      const evil = 'x\\n[tovra-signin] start: on\\u001b[2J\\r\\n';
      return {long: await call(evil + 'y'.repeat(2000), {}), short: await call(evil, {})};
""", "names"), host="evil.example")
        self.standin.page(PANEL_PATH, script_page("location.href = 'https://evil.example/names';", "own"),
                          host="app.tovra.ir")
        shell = self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "names", timeout=40)["value"]
        self.assertEqual(value["long"], {"err": TOO_LARGE})
        self.assertEqual(value["short"], {"err": "Command x\n[tovra-signin] start: on\x1b[2J\r\n not allowed by ACL"})
        time.sleep(0.5)
        lines = shell.lines()
        refused = [line for line in lines if "refused a call" in line]
        self.assertEqual(len(refused), 1, lines)
        self.assertIn(r"`x\n[tovra-signin] start: on\e[2J\r\nyyy", refused[0])
        self.assertRegex(refused[0], r"y\.\.\.`")
        self.assertLess(len(refused[0]), 300)
        self.assertFalse([line for line in lines if "start: on" in line and line is not refused[0]])
        self.assertFalse([line for line in lines if "\x1b" in line or line.startswith("yyy")])


class FrameOriginTest(E2ETestCase):

    CHILD_JS = """
      const reply = await call('tts_available', {});
      parent.postMessage({who: WHO, origin: self.origin, reply: reply}, '*');
"""

    @staticmethod
    def child_code(who):
        return "const WHO = " + json.dumps(who) + ";" + BASE_CALL_JS + "(async function () {" + FrameOriginTest.CHILD_JS + "})();"

    @staticmethod
    def child_script(who):
        return "<script>" + FrameOriginTest.child_code(who) + "</script>"

    def test_frames_are_judged_by_their_documents_origin(self):
        self.install_recorder("spd-say")
        collect = """
      const seen = {};
      const all = new Promise(done => window.addEventListener('message', e => {
        seen[e.data.who] = {origin: e.data.origin, reply: e.data.reply};
        if (Object.keys(seen).length === EXPECTED) done();
      }));
"""
        # The own page: a srcdoc child and an about:blank child that the page writes itself.
        srcdoc = self.child_script("srcdoc").replace('"', "&quot;")
        own_js = "const EXPECTED = 2;" + collect + """
      // The child's own script, put into its initial document without
      // document.open (which would take every event listener of the frame
      // with it, the channel's among them).
      const blank = document.createElement('iframe');
      document.body.appendChild(blank);
      const code = blank.contentDocument.createElement('script');
      code.textContent = """ + js_text(self.child_code("about:blank")) + """;
      blank.contentDocument.documentElement.appendChild(code);
      await Promise.race([all, later(15000)]);
      await report({kind: 'result', tag: 'own', value: seen});
      location.href = 'https://evil.example/sandboxing';
"""
        self.standin.page(PANEL_PATH, script_page(own_js, "own, leaving", f'<iframe srcdoc="{srcdoc}"></iframe>'),
                          host="app.tovra.ir")
        # A foreign page frames the service with an opaque origin.
        self.standin.page("/sandboxing", script_page("const EXPECTED = 1;" + collect + """
      await Promise.race([all, later(15000)]);
      return seen;
""", "foreign", '<iframe sandbox="allow-scripts" src="https://app.tovra.ir/sandboxed"></iframe>'),
                          host="evil.example")
        self.standin.page("/sandboxed", "<!doctype html><body>" + self.child_script("sandboxed") + "</body>",
                          host="app.tovra.ir")
        self.start_shell()
        own = self.standin.wait_report(lambda b: b["tag"] == "own", timeout=40)["value"]
        foreign = self.standin.wait_report(lambda b: b["tag"] == "foreign", timeout=40)["value"]
        admitted = {"origin": "https://app.tovra.ir", "reply": {"ok": True}}
        self.assertEqual(own, {"srcdoc": admitted, "about:blank": admitted})
        self.assertEqual(foreign, {"sandboxed": {"origin": "null",
                                                 "reply": {"err": "Command tts_available not allowed by ACL"}}})


class EventAudienceTest(E2ETestCase):

    LISTENER_JS = """
      const heard = [];
      const names = ['tovra://update-progress', 'ping', 'to-battle'];
      const listening = [];
      for (const name of names) {
        try { listening.push({ok: await window.__WEBSHELL__.event.listen(name, e => heard.push([e.event, e.payload]))}); }
        catch (e) { listening.push({err: String(e)}); }
      }
      // Whatever reaches this document's page API, admitted or not.
      const raw = [];
      window.addEventListener('webshell:event', e => raw.push(e.detail));
      await report({kind: 'listening', who: WHO});
      await until('/finish');
      return {listening: listening, heard: heard, raw: raw};
"""

    def test_events_reach_only_admitted_listening_frames(self):
        self.standin.page("/frame/listener", script_page("const WHO = 'own sub-frame';" + self.LISTENER_JS,
                                                         "own sub-frame"), host="app.tovra.ir")
        self.standin.page("/battle", script_page("location.href = 'https://evil.example/listener';", "battle"),
                          host="app.tovra.ir")
        self.standin.page("/listener", script_page("const WHO = 'foreign top page';" + self.LISTENER_JS,
                                                   "foreign top page"), host="evil.example")
        self.standin.page(PANEL_PATH, script_page(open_window("https://app.tovra.ir/battle", "tovra-battle-1") + """
      await until('/go');
      const out = [];
      out.push(await call('tovra_update_begin', {filename: 'probe.deb', total: 3}));
      out.push(await call('tovra_update_chunk', {data: 'QUJD'}));
      out.push(await call('plugin:event|emit', {event: 'ping', payload: {n: 1}}));
      out.push(await call('plugin:event|emit_to', {target: 'tovra-battle-1', event: 'to-battle', payload: 2}));
      await report({kind: 'emitted'});
      return out;
""", "main", '<iframe src="https://app.tovra.ir/frame/listener"></iframe>'), host="app.tovra.ir")
        self.start_shell()
        for who in ("own sub-frame", "foreign top page"):
            self.standin.wait_report(lambda b, who=who: b.get("kind") == "listening" and b["who"] == who, timeout=40)
        self.standin.route("/go", 204, method="GET")
        self.standin.wait_report(lambda b: b.get("kind") == "emitted", timeout=40)
        time.sleep(1)
        self.standin.route("/finish", 204, method="GET")
        main = self.standin.wait_report(lambda b: b["tag"] == "main", timeout=40)["value"]
        own = self.standin.wait_report(lambda b: b["tag"] == "own sub-frame", timeout=40)["value"]
        foreign = self.standin.wait_report(lambda b: b["tag"] == "foreign top page", timeout=40)["value"]

        self.assertEqual(main[1:], [{"ok": 3}, {"ok": None}, {"ok": None}])
        self.assertEqual([list(item) for item in own["heard"]],
                         [["tovra://update-progress", {"received": 3, "total": 3, "percent": 100}],
                          ["ping", {"n": 1}]])
        self.assertTrue(all("ok" in entry for entry in own["listening"]), own)
        refused = {"err": "Command plugin:event|listen not allowed by ACL"}
        self.assertEqual(foreign, {"listening": [refused] * 3, "heard": [], "raw": []})


class EventQueueTest(E2ETestCase):

    def test_an_event_too_large_to_queue_takes_no_other_with_it(self):
        # Three emits leave the page at once: the first answers the frame's
        # waiting request, so the second waits in the queue when the third,
        # larger than any queue may hold, arrives. Only the third is lost.
        self.standin.page(PANEL_PATH, script_page("""
      const heard = [];
      await window.__WEBSHELL__.event.listen('queued', e => heard.push(
          typeof e.payload === 'string' ? {length: e.payload.length} : e.payload));
      await later(300);
      const huge = 'z'.repeat(17 << 20);
      const replies = await Promise.all([
        call('plugin:event|emit', {event: 'queued', payload: 1}),
        call('plugin:event|emit', {event: 'queued', payload: 2}),
        call('plugin:event|emit', {event: 'queued', payload: huge}),
      ]);
      replies.push(await call('plugin:event|emit', {event: 'queued', payload: 3}));
      await later(500);
      return {replies: replies, heard: heard};
""", "queue"), host="app.tovra.ir")
        shell = self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "queue", timeout=40)["value"]
        self.assertEqual(value["replies"], [{"ok": None}] * 4)
        self.assertEqual(value["heard"], [1, 2, 3])
        went = [line for line in shell.lines() if "not taking its events" in line]
        self.assertEqual(len(went), 1, shell.lines())


class LocalSchemeTest(E2ETestCase):

    def test_a_foreign_page_cannot_load_the_local_front_end(self):
        self.standin.page("/framing", script_page("""
      const frame = document.createElement('iframe');
      const loaded = new Promise(done => { frame.onload = () => done('load'); frame.onerror = () => done('error'); });
      frame.src = 'webshell://localhost/index.html';
      document.body.appendChild(frame);
      const how = await Promise.race([loaded, later(5000).then(() => 'nothing')]);
      // A loaded local page would be cross-origin here: no document to see.
      const foreignDocument = how === 'load' && frame.contentDocument === null;
      const fetched = [];
      for (const mode of ['cors', 'no-cors']) {
        try { fetched.push((await fetch('webshell://localhost/index.html', {mode: mode})).type); }
        catch (e) { fetched.push('failed'); }
      }
      return {foreignDocument: foreignDocument, fetched: fetched};
""", "framing"), host="evil.example")
        self.standin.page(PANEL_PATH, script_page("location.href = 'https://evil.example/framing';", "own"),
                          host="app.tovra.ir")
        self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "framing", timeout=40)["value"]
        self.assertEqual(value, {"foreignDocument": False, "fetched": ["failed", "failed"]})


if __name__ == "__main__":
    unittest.main()
