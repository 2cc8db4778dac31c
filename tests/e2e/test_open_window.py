"""`tovra_open_window` in the real shell: labels, sizes, titles, the address
rules, a second call with a label already open, and what the new window's page
may call and sees.

The main window runs the driver page of test_window_ctl; the opened windows
mostly show the stand-in's default page, which reports its address, its inner
size and the two start values on load.
"""

import json
import os
import select
import string
import subprocess
import time
import unittest

from e2elib import PANEL_ADDRESS, active_window, find_windows, is_mapped, page, wm_state
from test_window_ctl import NEEDS_X, WindowCase, client_rect, eventually

SITE = "https://app.tovra.ir"
FOREIGN = "tovra_open_window: foreign host refused"
BAD = "tovra_open_window: bad address"
PERSIAN_TITLE = "\u062a\u0648\u0648\u0631\u0627"  # توورا

PROBE_JS = """
async function call(name, args) {
  try { return {ok: await window.__WEBSHELL__.core.invoke(name, args)}; }
  catch (e) { return {err: typeof e === 'string' ? e : String(e)}; }
}
return [await call('tts_available', {}), await call('plugin:window|get_all_windows', {}),
        await call('tovra_window_ctl', {op: 'no such op'})];
"""


def _xprop_text(wid, prop):
    # A UTF-8 locale, so that xprop writes the text itself rather than escapes.
    env = {**os.environ, "LC_ALL": "C.UTF-8"}
    out = subprocess.run(["xprop", "-id", str(wid), prop], capture_output=True, text=True, timeout=30, env=env).stdout
    if "=" not in out:
        return None
    value = out.split("=", 1)[1].strip()
    # xprop writes a quoted text, and nothing at all for an empty one.
    return json.loads(value) if value else ""


class OpenCase(WindowCase):

    def open(self, args):
        return self.main.call("tovra_open_window", args)

    def load_report(self, path, timeout=60):
        return self.standin.wait_report(
            lambda body: body["kind"] == "load" and body["href"] == SITE + path, timeout=timeout)

    def open_and_find(self, args, path):
        """Opens a window on the default page at path; answers (its X window, its load report)."""
        before = set(find_windows(pid=self.shell.pid))
        self.assertEqual(self.open({"url": SITE + path, **args}), {"ok": None})
        report = self.load_report(path)
        wid = eventually(lambda: set(find_windows(pid=self.shell.pid)) - before, lambda new: len(new) == 1,
                         f"new window for {path}").pop()
        return wid, report

    def labels(self):
        reply = self.main.call("plugin:window|get_all_windows", {})
        self.assertEqual(set(reply), {"ok"}, reply)
        return reply["ok"]

    def paths_requested(self, paths):
        return [r["path"] for r in self.standin.requests() if r["path"] in paths]


@NEEDS_X
class LabelTest(OpenCase):

    def test_labels_are_cleaned(self):
        self.start_driven_shell()
        letters = (string.ascii_letters + "abcdefgh")[:60]
        cases = [
            ({"label": "my game!"}, "mygame", True),
            ({"label": "!!!"}, "tovra-game", True),
            ({"label": ""}, "tovra-game", False),  # already open: not loaded again
            ({}, "tovra-game", False),
            ({"label": letters}, letters[:48], True),
            ({"label": "\u0628\u0627\u0632\u06cc x1"}, "x1", True),
            ({"label": "a.b/c d\u00e9"}, "abcd", True),
            ({"label": "Tovra_Battle-9"}, "Tovra_Battle-9", True),
        ]
        for n, (args, label, opens) in enumerate(cases):
            with self.subTest(args=args):
                path = f"/w/label-{n}"
                reply = self.open({"url": SITE + path, "width": 480, "height": 360, **args})
                self.assertEqual(reply, {"ok": None})
                if opens:
                    self.load_report(path)
                self.assertIn(label, self.labels())
        expected = {"main", *(label for _args, label, _opens in cases)}
        self.assertEqual(sorted(self.labels()), sorted(expected))
        self.assertEqual(self.paths_requested({"/w/label-2", "/w/label-3"}), [])


@NEEDS_X
class SizeAndTitleTest(OpenCase):

    def test_sizes_titles_and_start_values(self):
        main = self.start_driven_shell(env={"LC_ALL": "en_US.UTF-8"})
        cases = [
            ({"label": "tovra-battle-s1", "width": 200, "height": 200, "title": "s1"}, (480, 360), "s1"),
            ({"label": "tovra-battle-s3", "title": "s3"}, (1280, 800), "s3"),
            ({"label": "tovra-battle-s4", "width": 700.0, "height": 500, "title": None}, (700, 500), PERSIAN_TITLE),
            ({"label": "tovra-battle-t1", "width": 640, "height": 480}, (640, 480), PERSIAN_TITLE),
            ({"label": "tovra-battle-t2", "width": 640, "height": 480, "title": ""}, (640, 480), ""),
        ]
        for n, (args, size, title) in enumerate(cases):
            with self.subTest(args=args):
                wid, report = self.open_and_find(args, f"/w/size-{n}")
                self.assertEqual((report["inner_width"], report["inner_height"]), size)
                eventually(lambda: client_rect(wid)[2:], lambda s: s == size, f"X size of {args['label']}")
                self.assertEqual(_xprop_text(wid, "_NET_WM_NAME"), title)
                self.assertEqual(report["vx_panel_url"], PANEL_ADDRESS)
                self.assertIsNone(report["vx_boot_lang"])
        # The main window does carry the boot language; the opened ones never do.
        self.assertEqual(main.run("return [window.__VX_PANEL_URL, window.__VX_BOOT_LANG];"), [PANEL_ADDRESS, "en"])


class LargeScreen:
    """A private X server of 8000 x 4600 with openbox. On the harness's 1920 x 1080 screen openbox
    shrinks a new window that does not fit, so the upper bound of a new window is seen here."""

    SIZE = "8000x4600x24"

    def __init__(self):
        self.xvfb = self.openbox = None
        # Xvfb now and then fails to set up its keyboard when several start at once: try again.
        for attempt in range(3):
            try:
                self._start()
                return
            except AssertionError:
                self.close()
                if attempt == 2:
                    raise

    def _start(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolock", "-nolisten", "tcp", "-nolisten", "unix", "-noreset",
             "-screen", "0", self.SIZE], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            number = self._display_number(read_end)
        finally:
            os.close(read_end)
        if not number:
            raise AssertionError("the private X server did not start")
        self.display = f":{number}"
        env = {**os.environ, "DISPLAY": self.display}
        self.openbox = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while "window id" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                                capture_output=True, text=True, timeout=30).stdout:
            # Xvfb may still end after it has named its display (its keyboard set-up comes later).
            if self.xvfb.poll() is not None or self.openbox.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("openbox did not start on the private X server")
            time.sleep(0.05)

    def _display_number(self, read_end, timeout=10):
        """What Xvfb writes once it is ready; empty when it ended (or hangs) without."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.xvfb.poll() is None:
            ready, _, _ = select.select([read_end], [], [], 0.05)
            if ready:
                return os.read(read_end, 64).decode().strip()
        return ""

    def close(self):
        for process in (self.openbox, self.xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


@NEEDS_X
class LargeSizeTest(OpenCase):

    def test_upper_bound_on_a_screen_large_enough(self):
        screen = LargeScreen()
        self.addCleanup(screen.close)
        # Every X helper and the shell talk to the private server during this test.
        old_display = os.environ["DISPLAY"]
        os.environ["DISPLAY"] = screen.display
        self.addCleanup(os.environ.__setitem__, "DISPLAY", old_display)
        self.start_driven_shell()
        args = {"label": "tovra-battle-big", "width": 9000, "height": 9000.5, "title": "big"}
        wid, report = self.open_and_find(args, "/w/big")
        self.assertEqual((report["inner_width"], report["inner_height"]), (7680, 4320))
        eventually(lambda: client_rect(wid)[2:], lambda s: s == (7680, 4320), "X size of the big window")


@NEEDS_X
class AddressTest(OpenCase):

    def test_only_https_on_the_service_host(self):
        self.start_driven_shell()
        cases = [
            ({"url": "http://app.tovra.ir/w/a-http"}, FOREIGN),
            ({"url": "https://evil.example/w/a-evil"}, FOREIGN),
            ({"url": "https://www.tovra.ir/w/a-www"}, FOREIGN),
            ({"url": "https://app.tovra.ir.evil.example/w/a-suffix"}, FOREIGN),
            ({"url": "https://tovra.ir/w/a-bare"}, FOREIGN),
            ({"url": "mailto:someone@app.tovra.ir"}, FOREIGN),
            ({"url": "not an address"}, BAD),
            ({"url": ""}, BAD),
            ({"url": "https://app.tovra.ir:8443/w/a-port", "label": "tovra-battle-port"}, None),
            ({"url": "HTTPS://APP.TOVRA.IR/w/a-upper", "label": "tovra-battle-upper"}, None),
            ({}, "invalid args `url` for command `tovra_open_window`: "),
            ({"url": 5}, "invalid args `url` for command `tovra_open_window`: "),
            ({"url": SITE + "/w/a-arg", "width": "wide"}, "invalid args `width` for command `tovra_open_window`: "),
            ({"url": SITE + "/w/a-arg", "height": [1]}, "invalid args `height` for command `tovra_open_window`: "),
            ({"url": SITE + "/w/a-arg", "label": 7}, "invalid args `label` for command `tovra_open_window`: "),
            ({"url": SITE + "/w/a-arg", "title": False}, "invalid args `title` for command `tovra_open_window`: "),
        ]
        for args, expected in cases:
            args.setdefault("label", "tovra-battle-refused")
            with self.subTest(args=args):
                reply = self.open({"width": 480, "height": 360, **args})
                if expected is None:
                    self.assertEqual(reply, {"ok": None})
                elif expected.startswith("invalid args"):
                    self.assertTrue(reply.get("err", "").startswith(expected), reply)
                else:
                    self.assertEqual(reply, {"err": expected})
        # The upper-case address is loaded in its normal form.
        self.load_report("/w/a-upper")
        self.assertEqual(sorted(self.labels()), ["main", "tovra-battle-port", "tovra-battle-upper"])
        refused = {"/w/a-http", "/w/a-evil", "/w/a-www", "/w/a-suffix", "/w/a-bare", "/w/a-arg"}
        self.assertEqual(self.paths_requested(refused), [])


@NEEDS_X
class SameLabelTest(OpenCase):

    def test_second_call_shows_and_focuses_without_navigating_or_resizing(self):
        self.start_driven_shell()
        first = {"label": "tovra-battle-dup", "width": 800, "height": 600, "title": "dup first"}
        wid, _report = self.open_and_find(first, "/w/dup-first")
        eventually(active_window, lambda w: w == wid, "the new window has the focus")

        subprocess.run(["xdotool", "windowactivate", "--sync", str(self.main_wid)], timeout=30)
        subprocess.run(["xdotool", "windowunmap", "--sync", str(wid)], check=True, timeout=30)
        eventually(lambda: is_mapped(wid), lambda m: not m, "first window hidden")

        # The same label after cleaning; every other value differs.
        again = {"url": SITE + "/w/dup-second", "label": "tovra-battle-dup!", "width": 1000, "height": 700,
                 "title": "dup second"}
        self.assertEqual(self.open(again), {"ok": None})
        eventually(lambda: (is_mapped(wid), active_window()), lambda v: v == (True, wid), "first window back")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", wm_state(wid))
        self.assertEqual(client_rect(wid)[2:], (800, 600))
        self.assertEqual(_xprop_text(wid, "_NET_WM_NAME"), "dup first")
        self.assertEqual(sorted(self.labels()), ["main", "tovra-battle-dup"])
        self.assertEqual(self.paths_requested({"/w/dup-second"}), [])


@NEEDS_X
class AccessTest(OpenCase):

    def test_commands_only_in_admitted_labels(self):
        self.start_driven_shell()
        cases = [
            ({}, "tovra-game", False),
            ({"label": "Tovra-battle-2"}, "Tovra-battle-2", False),
            ({"label": "tovra-battle-1"}, "tovra-battle-1", True),
            ({"label": "private-x"}, "private-x", True),
        ]
        for n, (args, label, admitted) in enumerate(cases):
            with self.subTest(label=label):
                tag = f"access-{n}"
                self.standin.page(f"/w/{tag}", page(PROBE_JS, tag=tag))
                self.assertEqual(self.open({"url": f"{SITE}/w/{tag}", "width": 480, "height": 360, **args}),
                                 {"ok": None})
                report = self.standin.wait_report(lambda body: body["tag"] == tag, timeout=60)
                self.assertEqual(report["kind"], "result", report)
                speech, windows, ctl = report["value"]
                if admitted:
                    self.assertIsInstance(speech.get("ok"), bool, speech)
                    self.assertIn(label, windows.get("ok", []), windows)
                    self.assertEqual(ctl, {"err": "tovra_window_ctl: unknown op"})
                else:
                    self.assertEqual([speech, windows, ctl], [
                        {"err": "Command tts_available not allowed by ACL"},
                        {"err": "Command plugin:window|get_all_windows not allowed by ACL"},
                        {"err": "Command tovra_window_ctl not allowed by ACL"},
                    ])


if __name__ == "__main__":
    unittest.main()
