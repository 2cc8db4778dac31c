"""`tovra_window_ctl` in the real shell under openbox: every operation is
checked on the window itself (its X geometry, _NET_WM_STATE, Motif hints and
frame extents) and on what the page sees (innerWidth / innerHeight).

A page here is a driver: it fetches its steps one by one from the stand-in
(GET /api/step/CHANNEL/N, answered 404 until the test scripts that route),
runs each as the body of an async function and reports the outcome. So one
shell start serves a whole group of checks, and the test can look at the X
side between two steps.
"""

import json
import os
import subprocess
import time
import unittest

from e2elib import (E2ETestCase, active_window, find_windows, has_decorations, is_mapped, motif_hints, page,
                    wait_window, window_geometry, wm_state)

NEEDS_X = unittest.skipIf(os.environ.get("SANDBOX_NO_X") == "1", "SANDBOX_NO_X=1: no display")
PANEL_PATH = "/app/materials"
UNKNOWN_OP = "tovra_window_ctl: unknown op"
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
FULLSCREEN = "_NET_WM_STATE_FULLSCREEN"

DRIVER_JS = r"""
const chan = new URLSearchParams(location.search).get('chan') || 'main';
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function call(name, args) {
  try { return {ok: await window.__WEBSHELL__.core.invoke(name, args)}; }
  catch (e) { return {err: typeof e === 'string' ? e : String(e)}; }
}
const inner = () => [window.innerWidth, window.innerHeight];
// Polls pred until it holds or ms have passed; answers its last value.
async function until(pred, ms) {
  const end = Date.now() + ms;
  while (!pred() && Date.now() < end) await sleep(50);
  return pred();
}
const AsyncFunction = (async () => {}).constructor;
for (let n = 0; ; n++) {
  let step = null;
  while (step === null) {
    const reply = await fetch('/api/step/' + chan + '/' + n, {cache: 'no-store'});
    if (reply.status === 200) step = await reply.json(); else await sleep(50);
  }
  const report = {kind: 'step', chan: chan, n: n};
  try {
    const value = await new AsyncFunction('call', 'sleep', 'inner', 'until', step.js)(call, sleep, inner, until);
    report.value = value === undefined ? null : value;
  } catch (e) {
    report.error = String(e && e.message || e);
  }
  await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                           body: JSON.stringify(report)});
}
"""


def driver_page():
    return page(DRIVER_JS, tag="driver")


class Driver:
    """Runs steps in the driver page of one channel (?chan=NAME in its address; "main" without)."""

    def __init__(self, standin, chan="main"):
        self.standin, self.chan, self.next = standin, chan, 0

    def send(self, js):
        """Hands the page its next step; answers the step's number."""
        n = self.next
        self.next += 1
        self.standin.route(f"/api/step/{self.chan}/{n}", 200, method="GET", json={"js": js})
        return n

    def result(self, n, timeout=30):
        report = self.standin.wait_report(
            lambda body: body["kind"] == "step" and body["chan"] == self.chan and body["n"] == n, timeout=timeout)
        if "error" in report:
            raise AssertionError(f"step {n} of {self.chan} failed: {report['error']}")
        return report["value"]

    def run(self, js, timeout=30):
        return self.result(self.send(js), timeout)

    def call(self, name, args, timeout=30):
        """One command: {"ok": reply} or {"err": text}."""
        return self.run(f"return await call({json.dumps(name)}, {json.dumps(args)});", timeout)

    def ctl(self, args, expect_inner=None):
        """tovra_window_ctl with args; with expect_inner, waits (up to 6 s) for the page to see that size.
        Answers {"reply", "inner"}."""
        wait = ""
        if expect_inner:
            wait = f"await until(() => inner()[0] === {expect_inner[0]} && inner()[1] === {expect_inner[1]}, 6000);"
        return self.run(f"""
          const reply = await call('tovra_window_ctl', {json.dumps(args)});
          {wait}
          return {{reply: reply, inner: inner()}};
        """)


# --- the X side -------------------------------------------------------------

def _out(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=30).stdout


def client_rect(wid):
    """(x, y, width, height) of the client area in root coordinates."""
    g = window_geometry(wid)
    return (g["x"], g["y"], g["width"], g["height"])


def frame_extents(wid):
    """(left, right, top, bottom) of the window manager's frame; zeros without one."""
    out = _out("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS")
    if "=" not in out:
        return (0, 0, 0, 0)
    return tuple(int(v) for v in out.split("=", 1)[1].split(","))


def work_area():
    values = [int(v) for v in _out("xprop", "-root", "_NET_WORKAREA").split("=", 1)[1].split(",")]
    return tuple(values[:4])


def centred_client_position(wid, width, height):
    """Where the client area is when the outer frame sits in the middle of the work area."""
    left, right, top, bottom = frame_extents(wid)
    ax, ay, aw, ah = work_area()
    return (ax + (aw - (width + left + right)) // 2 + left, ay + (ah - (height + top + bottom)) // 2 + top)


def eventually(fetch, pred, what, timeout=8):
    """fetch() once pred(fetch()) holds; fails with the last value after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if pred(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: still {value!r} after {timeout}s")
        time.sleep(0.05)


def close_to(a, b):
    return all(abs(x - y) <= 1 for x, y in zip(a, b))


class WindowCase(E2ETestCase):
    """A shell whose main window runs the driver page."""

    def start_driven_shell(self, env=None):
        self.standin.page(PANEL_PATH, driver_page())
        self.shell = self.start_shell(env=env)
        self.main = Driver(self.standin)
        self.main.run("return null;", timeout=60)
        self.main_wid = wait_window(pid=self.shell.pid)
        return self.main

    def open_driven_window(self, label, chan, title, width=640, height=480):
        """Opens a window from the main window's page; its page is a driver of channel chan."""
        path = f"/w/{chan}"
        self.standin.page(path, driver_page())
        before = set(find_windows(pid=self.shell.pid))
        reply = self.main.call("tovra_open_window", {"url": f"https://app.tovra.ir{path}?chan={chan}",
                                                     "label": label, "title": title,
                                                     "width": width, "height": height})
        self.assertEqual(reply, {"ok": None})
        driver = Driver(self.standin, chan)
        driver.run("return null;", timeout=60)
        wid = eventually(lambda: set(find_windows(pid=self.shell.pid)) - before, lambda new: len(new) == 1,
                         f"new window {label}").pop()
        return driver, wid

    def assert_size_centred(self, wid, width, height):
        """The client area has this size and the frame is centred on the work area."""
        def placed(rect):
            return rect[2:] == (width, height) and close_to(rect[:2], centred_client_position(wid, width, height))
        return eventually(lambda: client_rect(wid), placed, f"window {wid} at {width}x{height}, centred")

    def states(self, wid):
        return wm_state(wid) & (MAXIMIZED | {FULLSCREEN, "_NET_WM_STATE_HIDDEN"})


@NEEDS_X
class SizeTest(WindowCase):

    def test_sizes_are_bounded_and_centred(self):
        main = self.start_driven_shell()
        # Main window: its minimum 480 x 360 wins over the lower bounds.
        main_cases = [
            ({"width": 900, "height": 700}, (900, 700)),
            ({}, (1280, 800)),
            ({"width": 100, "height": 100}, (480, 360)),
            ({"width": 10000, "height": 9000}, (7680, 4320)),
            ({"width": 1000, "height": None}, (1000, 800)),
            ({"width": 0, "height": -5}, (480, 360)),
            ({"width": 1100.4, "height": 640}, (1100, 640)),
        ]
        for args, expected in main_cases:
            with self.subTest(window="main", args=args):
                outcome = main.ctl({"op": "size", **args}, expect_inner=expected)
                self.assertEqual(outcome, {"reply": {"ok": None}, "inner": list(expected)})
                self.assert_size_centred(self.main_wid, *expected)

        # A window opened by tovra_open_window has no minimum size.
        other, wid = self.open_driven_window("tovra-battle-size", "size", "size window")
        other_cases = [
            ({"width": 100, "height": 100}, (320, 240)),
            ({"width": 9000, "height": 10000}, (7680, 4320)),
            ({"width": -1, "height": 0}, (320, 240)),
            ({}, (1280, 800)),
        ]
        for args, expected in other_cases:
            with self.subTest(window="opened", args=args):
                outcome = other.ctl({"op": "size", **args}, expect_inner=expected)
                self.assertEqual(outcome, {"reply": {"ok": None}, "inner": list(expected)})
                self.assert_size_centred(wid, *expected)
        # GTK's own idea of the size agrees.
        self.assertEqual(other.call("plugin:window|inner_size", {}), {"ok": {"width": 1280, "height": 800}})

    def test_size_leaves_maximized_and_full_screen(self):
        main = self.start_driven_shell()
        wid = self.main_wid
        entered = {"maximize": MAXIMIZED, "fullscreen": {FULLSCREEN}}
        cases = [
            (["maximize"], {"width": 1000, "height": 600}),
            (["fullscreen"], {}),
            (["maximize", "fullscreen"], {"width": 900, "height": 650}),
            (["maximize"], {"width": 100, "height": 100}),
        ]
        for ops, args in cases:
            with self.subTest(ops=ops, args=args):
                for op in ops:
                    self.assertEqual(main.ctl({"op": op})["reply"], {"ok": None})
                    eventually(lambda: self.states(wid), lambda s: entered[op] <= s, f"state after {op}")
                expected = (max(args.get("width", 1280), 480), max(args.get("height", 800), 360))
                outcome = main.ctl({"op": "size", **args}, expect_inner=expected)
                self.assertEqual(outcome, {"reply": {"ok": None}, "inner": list(expected)})
                eventually(lambda: self.states(wid), lambda s: s == set(), f"state after size from {ops}")
                self.assert_size_centred(wid, *expected)
                self.assertEqual(main.call("plugin:window|is_maximized", {}), {"ok": False})
                self.assertEqual(main.call("plugin:window|is_fullscreen", {}), {"ok": False})


@NEEDS_X
class StateTest(WindowCase):

    def test_frame_maximize_and_full_screen(self):
        main = self.start_driven_shell()
        wid = self.main_wid
        self.assertTrue(has_decorations(wid))
        self.assertNotEqual(frame_extents(wid), (0, 0, 0, 0))

        self.assertEqual(main.ctl({"op": "frameless"})["reply"], {"ok": None})
        eventually(lambda: (motif_hints(wid), frame_extents(wid)),
                   lambda v: v[0] is not None and not has_decorations(wid) and v[1] == (0, 0, 0, 0), "no frame")
        self.assertEqual(main.call("plugin:window|is_decorated", {}), {"ok": False})
        # Centring takes the missing frame into account.
        self.assertEqual(main.ctl({"op": "size", "width": 800, "height": 500}, (800, 500))["reply"], {"ok": None})
        self.assert_size_centred(wid, 800, 500)

        self.assertEqual(main.ctl({"op": "framed"})["reply"], {"ok": None})
        eventually(lambda: frame_extents(wid), lambda v: v != (0, 0, 0, 0) and has_decorations(wid), "frame back")
        self.assertEqual(main.call("plugin:window|is_decorated", {}), {"ok": True})

        self.assertEqual(main.ctl({"op": "maximize"})["reply"], {"ok": None})
        eventually(lambda: self.states(wid), lambda s: s == MAXIMIZED, "maximized")
        self.assertEqual(main.call("plugin:window|is_maximized", {}), {"ok": True})

        outcome = main.ctl({"op": "fullscreen"}, (1920, 1080))
        self.assertEqual(outcome, {"reply": {"ok": None}, "inner": [1920, 1080]})
        eventually(lambda: FULLSCREEN in self.states(wid), bool, "full screen")
        self.assertEqual(client_rect(wid), (0, 0, 1920, 1080))

    def test_front_shows_and_focuses_a_hidden_window(self):
        main = self.start_driven_shell()
        _other, other_wid = self.open_driven_window("tovra-battle-front", "front", "front helper")
        eventually(active_window, lambda w: w == other_wid, "the new window has the focus")

        # Unmapped behind GTK's back, then minimized: "front" brings it back both times.
        hide_ways = [["xdotool", "windowunmap", "--sync"], ["xdotool", "windowminimize", "--sync"]]
        for hide in hide_ways:
            with self.subTest(hide=hide[1]):
                subprocess.run([*hide, str(self.main_wid)], check=True, timeout=30)
                eventually(lambda: is_mapped(self.main_wid), lambda m: not m, "main window hidden")
                subprocess.run(["xdotool", "windowactivate", "--sync", str(other_wid)], timeout=30)
                self.assertEqual(main.ctl({"op": "front"})["reply"], {"ok": None})
                eventually(lambda: (is_mapped(self.main_wid), active_window()),
                           lambda v: v == (True, self.main_wid), "main window shown and focused")
                self.assertNotIn("_NET_WM_STATE_HIDDEN", wm_state(self.main_wid))
                self.assertEqual(main.call("plugin:window|is_focused", {}), {"ok": True})


@NEEDS_X
class RefusalTest(WindowCase):

    def test_unknown_ops_and_bad_arguments_change_nothing(self):
        main = self.start_driven_shell()
        wid = self.main_wid
        self.assertEqual(main.ctl({"op": "size", "width": 1000, "height": 700}, (1000, 700))["reply"], {"ok": None})
        before = self.assert_size_centred(wid, 1000, 700)
        calls = [
            ({"op": "Size", "width": 640, "height": 480}, UNKNOWN_OP),
            ({"op": "SIZE"}, UNKNOWN_OP),
            ({"op": "front "}, UNKNOWN_OP),
            ({"op": ""}, UNKNOWN_OP),
            ({"op": "Close"}, UNKNOWN_OP),
            ({"op": "maximize "}, UNKNOWN_OP),
            ({"op": "close", "width": "640"}, "invalid args `width` for command `tovra_window_ctl`: "),
            ({"op": "fullscreen", "height": "tall"}, "invalid args `height` for command `tovra_window_ctl`: "),
            ({"op": "size", "width": [640]}, "invalid args `width` for command `tovra_window_ctl`: "),
            ({"width": 640}, "invalid args `op` for command `tovra_window_ctl`: "),
            ({"op": 5}, "invalid args `op` for command `tovra_window_ctl`: "),
        ]
        replies = main.run(f"""
          const replies = [];
          for (const args of {json.dumps([args for args, _ in calls])})
            replies.push(await call('tovra_window_ctl', args));
          await sleep(1500);  // room for a wrongly accepted operation to show
          return replies;
        """)
        for (args, text), reply in zip(calls, replies):
            with self.subTest(args=args):
                self.assertEqual(set(reply), {"err"}, reply)
                if text == UNKNOWN_OP:
                    self.assertEqual(reply["err"], UNKNOWN_OP)
                else:
                    self.assertTrue(reply["err"].startswith(text), reply["err"])
        self.assertEqual(client_rect(wid), before)
        self.assertEqual(self.states(wid), set())
        self.assertTrue(has_decorations(wid))
        self.assertEqual(main.call("plugin:window|get_all_windows", {}), {"ok": ["main"]})
        self.assertIsNone(self.shell.proc.poll())


@NEEDS_X
class CloseTest(WindowCase):

    def test_close_removes_the_window_and_the_label_opens_a_new_one(self):
        main = self.start_driven_shell()
        first, first_wid = self.open_driven_window("tovra-battle-close", "close1", "close window")
        first.send("await call('tovra_window_ctl', {op: 'close'});")
        eventually(lambda: first_wid in find_windows(pid=self.shell.pid, visible_only=False), lambda v: not v,
                   "closed window gone")
        self.assertEqual(main.call("plugin:window|get_all_windows", {}), {"ok": ["main"]})

        # The label is free again: a new window, with its own page.
        second, second_wid = self.open_driven_window("tovra-battle-close", "close2", "close window")
        self.assertNotEqual(second_wid, first_wid)
        self.assertEqual(second.run("return location.pathname + location.search;"), "/w/close2?chan=close2")
        self.assertEqual(main.call("plugin:window|get_all_windows", {}), {"ok": ["main", "tovra-battle-close"]})

        # Closing the last window ends the shell normally.
        second.send("await call('tovra_window_ctl', {op: 'close'});")
        eventually(lambda: main.call("plugin:window|get_all_windows", {}), lambda v: v == {"ok": ["main"]},
                   "second window gone")
        main.send("await call('tovra_window_ctl', {op: 'close'});")
        self.assertEqual(self.shell.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
