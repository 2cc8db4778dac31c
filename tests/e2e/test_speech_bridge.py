"""The injected speech bridge in a real page: tovra.tts.* messages posted by the
main window's own page, by its sub-frames and by a foreign frame, against a
recording `spd-say` first on PATH.

The panel page drives its frames with plain messages (no "type", which the
bridge passes over): each frame posts its speech messages to its parent when
told, then tells what pongs it received. Messages between frames of one page
are delivered in the order they were posted, so a frame asked for its pongs
after its own ping has been answered has seen every pong that was ever sent
to it. The last speech of the panel page marks the end in the recorder.
"""

import json
import time
import unittest

from e2elib import E2ETestCase, page, recorded_calls

PANEL_PATH = "/app/materials"
OWN_ORIGIN = "https://app.tovra.ir"
PONG = {"type": "tovra.tts.pong"}
LAST_TEXT = "panel last"

# A frame that posts what it is told to its parent and keeps every pong it receives.
FRAME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title></head><body>
<script>
const pongs = [];
window.addEventListener('message', function (event) {
  const data = event.data || {};
  if (data.type === 'tovra.tts.pong') {
    pongs.push({origin: event.origin, data: data, from_parent: event.source === parent});
    return;
  }
  if (event.source !== parent) return;
  if (data.cmd === 'post') {
    for (const message of data.messages) parent.postMessage(message, '*');
    parent.postMessage({frame: data.name}, '*');
  } else if (data.cmd === 'tell') {
    parent.postMessage({frame: data.name, pongs: pongs, origin: self.origin,
                        bridge: typeof window.__TOVRA_DESKTOP__}, '*');
  }
});
</script>
</body></html>
"""

# name, address, sandbox attribute (null: none); driven in this order.
FRAMES = [
    ["foreign", "https://evil.example/frame", None],
    ["opaque", "https://sub.tovra.ir/frame", "allow-scripts"],
    ["own", "https://sub.tovra.ir/frame", None],
]

PANEL_JS = """
  const pongs = [];
  const answers = {};
  window.addEventListener('message', function (event) {
    const data = event.data || {};
    if (data.type === 'tovra.tts.pong') pongs.push({origin: event.origin, data: data});
    else if (data.frame && answers[data.frame]) answers[data.frame](data);
  });
  const until = async (holds) => {
    for (let i = 0; i < 400 && !holds(); i++) await new Promise(done => setTimeout(done, 50));
    if (!holds()) throw new Error('timed out');
  };
  const frames = {};
  await Promise.all(FRAMES.map(([name, src, sandbox]) => new Promise(loaded => {
    const frame = document.createElement('iframe');
    if (sandbox !== null) frame.setAttribute('sandbox', sandbox);
    frame.onload = loaded;
    frame.src = src;
    frames[name] = frame;
    document.body.appendChild(frame);
  })));
  const ask = (name, message) => new Promise(done => {
    answers[name] = done;
    frames[name].contentWindow.postMessage(Object.assign({name: name}, message), '*');
  });
  const speech = (name) => [{type: 'tovra.tts.speak', text: name + ' text'}, {type: 'tovra.tts.ping'},
                            {type: 'tovra.tts.stop'}];

  // The page itself: its first ping asks the shell whether it speaks.
  window.postMessage({type: 'tovra.tts.ping'}, '*');
  await until(() => pongs.length > 0);
  window.postMessage({type: 'tovra.tts.speak', text: 'panel text', lang: 'en-US', rate: 1.5}, '*');
  window.postMessage({type: 'tovra.tts.stop'}, '*');
  for (const [name] of FRAMES) await ask(name, {cmd: 'post', messages: speech(name)});
  const seen = {};
  for (const [name] of FRAMES) seen[name] = await ask(name, {cmd: 'tell'});
  window.postMessage({type: 'tovra.tts.speak', text: LAST_TEXT}, '*');
  return {pongs: pongs, frames: seen};
"""


class SpeechBridgeTest(E2ETestCase):

    def serve_frames(self):
        for host in ("evil.example", "sub.tovra.ir"):
            self.standin.page("/frame", FRAME_PAGE, host=host)

    def spoken_until(self, text):
        """The recorder's runs once a speech of `text` is in: (cancels, speeches), oldest first."""
        deadline = time.monotonic() + 20
        while not any(run["argv"][-1:] == [text] for run in recorded_calls("spd-say")):
            if time.monotonic() > deadline:
                self.fail(f"no speech of {text!r}; recorder saw {recorded_calls('spd-say')}")
            time.sleep(0.05)
        runs = sorted(recorded_calls("spd-say"), key=lambda run: run["time"])
        return [run for run in runs if run["argv"] == ["-C"]], [run["argv"] for run in runs if run["argv"] != ["-C"]]

    def test_own_page_own_frame_and_foreign_frame(self):
        self.install_recorder("spd-say")
        self.serve_frames()
        script = f"const FRAMES = {json.dumps(FRAMES)};\nconst LAST_TEXT = {json.dumps(LAST_TEXT)};\n" + PANEL_JS
        self.standin.page(PANEL_PATH, page(script, tag="bridge"))
        self.start_shell()
        report = self.standin.wait_report(lambda body: body["tag"] == "bridge", timeout=60)
        self.assertEqual(report["kind"], "result", report)
        seen = report["value"]

        # The page's own ping is answered once, to the page itself; no pong
        # meant for a frame comes to it.
        self.assertEqual(seen["pongs"], [{"origin": OWN_ORIGIN, "data": PONG}])
        # The own sub-frame gets exactly its own pong from the panel page; the
        # foreign and the opaque frame get none.
        frames = seen["frames"]
        self.assertEqual(frames["own"]["pongs"], [{"origin": OWN_ORIGIN, "data": PONG, "from_parent": True}])
        self.assertEqual(frames["foreign"]["pongs"], [])
        self.assertEqual(frames["opaque"]["pongs"], [])
        self.assertEqual({name: frames[name]["origin"] for name in frames},
                         {"foreign": "https://evil.example", "opaque": "null", "own": "https://sub.tovra.ir"})
        # The bridge lives in the top frame only.
        self.assertEqual({frames[name]["bridge"] for name in frames}, {"undefined"})

        # Spoken: the page's and the own frame's texts, in the order posted;
        # one cancel before each speech and one for each trusted stop.
        cancels, speeches = self.spoken_until(LAST_TEXT)
        self.assertEqual(speeches, [["-r", "50", "-l", "en", "--", "panel text"],
                                    ["-r", "0", "-l", "fa", "--", "own text"],
                                    ["-r", "0", "-l", "fa", "--", LAST_TEXT]])
        self.assertEqual(len(cancels), 3 + 2)

    def test_page_without_an_origin_of_its_own(self):
        # A page served with a sandbox policy has an opaque origin, so its own
        # messages come from "null"; the bridge trusts its page's address
        # (location.origin), not "null", and sends no pong.
        self.install_recorder("spd-say")
        self.standin.route(PANEL_PATH, 200, method="GET", body=page("""
      const pongs = [];
      window.addEventListener('message', event => {
        if ((event.data || {}).type === 'tovra.tts.pong') pongs.push(event.origin);
      });
      window.postMessage({type: 'tovra.tts.ping'}, '*');
      // Once the bridge has seen the ping (and asked the shell, had it trusted
      // it), a call of the page's own is answered after the bridge's; a pong
      // sent on that answer is posted before the next task begins.
      await new Promise(done => setTimeout(done, 0));
      try { await window.__WEBSHELL__.core.invoke('tts_available', {}); } catch (e) {}
      await new Promise(done => setTimeout(done, 0));
      await new Promise(done => {
        window.addEventListener('message', event => { if ((event.data || {}).end) done(); });
        window.postMessage({end: true}, '*');
      });
      return {origin: self.origin, address_origin: location.origin, pongs: pongs,
              bridge: window.__TOVRA_DESKTOP__ === true};
""", tag="opaque-page"), headers={"Content-Type": "text/html; charset=utf-8",
                                  "Content-Security-Policy": "sandbox allow-scripts"})
        self.start_shell()
        report = self.standin.wait_report(lambda body: body["tag"] == "opaque-page", timeout=60)
        self.assertEqual(report["kind"], "result", report)
        self.assertEqual(report["value"], {"origin": "null", "address_origin": OWN_ORIGIN, "pongs": [],
                                           "bridge": True})

if __name__ == "__main__":
    unittest.main()
