"""A shared sign-out made in another process: the running shell clears its cookies and
shows the sign-in wall, from its watcher thread or at once when its main window gains
the focus; forget-here takes its own sign-out as seen; with the switch off nothing
watches. Runs inside tests/harness/sandbox.sh.

Who checks the sign-out mark is read off fanotify (common.DirWatch): every read of
`signed-out-at` with the thread that made it. That makes "the watcher has checked
twice since then" a fact to wait for instead of a pause, and tells the focus
handler (main thread) from the watcher thread.
"""

import os
import shutil
import time
import unittest

import test_signin_shell as common
from e2elib import PANEL_ADDRESS, activate, active_window, wait_window

PREFIX = common.PREFIX
ELSEWHERE = common.ELSEWHERE
PANEL_PATH = common.PANEL_PATH

# Reports every load with the cookies it finds, then sets one.
COOKIE_SETTER = common.script_page("""
  await report({kind: 'load', cookie: document.cookie});
  document.cookie = 'probe=1; max-age=3600; path=/';
  await report({kind: 'set', cookie: document.cookie});
""")


def default_signin_dir():
    """$XDG_RUNTIME_DIR/tovra-signin- and eight hex digits of the hash of $HOME."""
    h = 0x84222325
    for byte in os.environ.get("HOME", "").encode():
        h = ((h ^ byte) * 0x1B3) & 0xFFFFFFFF
    base = os.environ.get("XDG_RUNTIME_DIR") or os.environ.get("TMPDIR") or "/tmp"
    return os.path.join(base, f"tovra-signin-{h:08x}")


class SignedOutElsewhere(common.SigninShellCase):

    def nth_report(self, kind, n, timeout=20):
        deadline = time.monotonic() + timeout
        while len(self.standin.reports(kind=kind)) < n:
            self.assertLess(time.monotonic(), deadline, f"fewer than {n} {kind} reports")
            time.sleep(0.05)
        return self.standin.reports(kind=kind)[n - 1]

    def wait_watcher_checks(self, watch, shell, count, timeout=20):
        """Waits until the watcher thread has read the mark `count` more times."""
        after = watch.point()
        for _ in range(count):
            after = watch.wait_event(common.DirWatch.watcher_read(shell.pid), after=after, timeout=timeout)["index"]

    def test_sign_out_clears_the_cookies_and_shows_the_wall(self):
        # The sign-in directory at its default place, shared with the signing-out process.
        self.dir = default_signin_dir()
        self.env = {"TOVRA_SIGNIN_DIR": None, "TOVRA_SHARED_SIGNIN": None}
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.standin.page(PANEL_PATH, COOKIE_SETTER, host="app.tovra.ir")
        shell = self.start_signin_shell()
        self.standin.wait_report(lambda b: b["kind"] == "set" and b["cookie"] == "probe=1")
        self.assertTrue(os.path.isdir(self.dir))
        seq = self.last_seq()

        self.assertEqual(self.sign_out_elsewhere(), "shared sign-in: signed out (no record)\n")
        signed_out = time.monotonic()
        shell.wait_line(ELSEWHERE, timeout=10)
        self.assertLess(time.monotonic() - signed_out, 5)

        # The wall: a new load of the start address, sent and answered without the cookie.
        load = self.standin.wait_request(lambda r: r["method"] == "GET" and r["path"] == PANEL_PATH and
                                         r["seq"] > seq)
        self.assertEqual(load["query"], common.PANEL_QUERY)
        self.assertNotIn("cookie", load["headers"])
        wall = self.nth_report("load", 2)
        self.assertEqual(wall["href"], PANEL_ADDRESS)
        self.assertEqual(wall["cookie"], "")
        self.assertEqual(self.signin_lines(shell), [PREFIX + "start: own sign-in (no-record)", ELSEWHERE])

    def test_focus_checks_at_once(self):
        """Right after a check of the watcher thread its next one is 1.5 s away; a sign-out
        and an activation of the main window in that time are seen first by the main
        thread, i.e. by the focus handler. Without one, the watcher always reads first."""
        self.write_mark(1000)
        self.standin.page(PANEL_PATH, common.script_page("""
  await step('open', () => call('tovra_open_window',
      {url: 'https://app.tovra.ir/test/other', label: 'tovra-battle-1', title: 'other window'}));
"""), host="app.tovra.ir")
        watch = self.watch_dir()
        shell = self.start_signin_shell()
        # Only the first load opens the other window: later loads (the wall) wait at the gate.
        self.open_gate("open", times=1)
        self.standin.wait_report(lambda b: b["kind"] == "step" and b["name"] == "open")
        main = wait_window(title=common.MAIN_TITLE)
        other = wait_window(title="other window")

        for _attempt in range(4):
            activate(other)
            self.assertEqual(active_window(), other)
            # Right after a check of the watcher: its next one is 1.5 s away.
            after = watch.point()
            after = watch.wait_event(common.DirWatch.watcher_read(shell.pid), after=after)["index"]
            lines = len(shell.lines())
            seq = self.last_seq()
            self.sign_out_elsewhere()
            activate(main)
            shell.wait_line(ELSEWHERE, start=lines, timeout=10)
            # The first read of the new mark by this shell decides who acted on it.
            written = watch.wait_event(lambda e: e["name"] == "signed-out-at" and e["write"], after=after)
            first = watch.wait_event(common.DirWatch.mark_read_by(shell.pid), after=written["index"])
            if first["tid"] == shell.pid:
                break
            # The watcher came first this time (a slow machine): try again.
        else:
            self.fail("the watcher thread always saw the sign-out before the focus handler")
        self.assertEqual(shell.lines()[lines:].count(ELSEWHERE), 1)
        self.standin.wait_request(lambda r: r["method"] == "GET" and r["path"] == PANEL_PATH and r["seq"] > seq)

    def test_forget_here_goes_to_the_built_in_panel_and_is_not_seen_again(self):
        start = "https://app.tovra.ir/app/materials/elsewhere?from=arg"
        self.standin.page("/app/materials/elsewhere", common.script_page("""
  document.cookie = 'probe=1; max-age=3600; path=/';
  await step('forget-here', () => call('tovra_signin_forget_here', {}));
"""), host="app.tovra.ir")
        self.standin.page(PANEL_PATH, common.COOKIE_PAGE, host="app.tovra.ir")
        self.standin.route("/api/auth/logout", json={})
        self.write_mark(1000)
        watch = self.watch_dir()
        shell = self.start_signin_shell(start)
        shell.wait_line(PREFIX + "start: own sign-in (no-record)")
        common.store_record("u-9", common.REFRESH + "-9")
        watcher_tid = watch.wait_event(common.DirWatch.watcher_read(shell.pid), after=watch.point())["tid"]
        seq = self.last_seq()

        common.check_forget_here_reply(self, self.run_step("forget-here"), True)
        landed = self.standin.wait_report(lambda b: b["kind"] == "cookie")
        self.assertEqual(landed["href"], PANEL_ADDRESS)
        self.assertEqual(landed["cookie"], "")
        self.assertEqual(self.signin_lines(shell)[1:], [PREFIX + "forget: record removed",
                                                        PREFIX + "forget: this app clears its cookies now"])
        [logout] = self.service_requests(seq)
        self.assertEqual(logout["body"], '{"everywhere":true,"refreshToken":"%s"}' % (common.REFRESH + "-9"))
        self.assertIsNone(common.stored_secret())

        # Two more checks of the watcher, and it did not act on forget-here's own sign-out.
        self.wait_watcher_checks(watch, shell, 2)
        if ELSEWHERE in shell.lines() and not self.watcher_read_before_take(watch, shell, watcher_tid):
            self.fail("the watcher acted on forget-here's own sign-out")
        self.assertEqual(self.page_loads("/app/materials/elsewhere", seq), [])

        # A later sign-out elsewhere shows the wall: the first argument, not the built-in address.
        seq = self.last_seq()
        lines = len(shell.lines())
        self.sign_out_elsewhere()
        shell.wait_line(ELSEWHERE, start=lines, timeout=10)
        wall = self.standin.wait_request(lambda r: r["method"] == "GET" and r["seq"] > seq and
                                         r["path"] == "/app/materials/elsewhere")
        self.assertEqual(wall["query"], "from=arg")

    @staticmethod
    def watcher_read_before_take(watch, shell, watcher_tid):
        """Whether the watcher read the mark after forget-here's sign-out wrote it and before
        forget-here read it back to take it as seen: then acting on it is right."""
        events = watch.shell_events(shell.pid)
        write = next(e for e in events if e["name"] == "signed-out-at" and e["write"])
        reads = [e for e in events if e["index"] > write["index"] and e["name"] == "signed-out-at"
                 and not e["write"]]
        take = next((e for e in reads if e["tid"] not in (watcher_tid, shell.pid)), None)
        if take is None:
            return False
        return any(e["tid"] == watcher_tid and e["index"] < take["index"] for e in reads)

    def test_shell_started_after_a_sign_out_clears_nothing(self):
        self.sign_out_elsewhere()
        self.standin.page(PANEL_PATH, COOKIE_SETTER, host="app.tovra.ir")
        watch = self.watch_dir()
        shell = self.start_signin_shell()
        self.standin.wait_report(lambda b: b["kind"] == "set")
        self.wait_watcher_checks(watch, shell, 2)
        self.assertNotIn(ELSEWHERE, shell.lines())
        self.assertEqual(len(self.page_loads(PANEL_PATH)), 1)

    def test_switch_off_watches_nothing(self):
        self.write_mark(1000)
        self.standin.page(PANEL_PATH, COOKIE_SETTER, host="app.tovra.ir")
        watch = self.watch_dir()
        shell = self.start_signin_shell(switch="0")
        self.standin.wait_report(lambda b: b["kind"] == "set")
        main = wait_window(title=common.MAIN_TITLE)

        self.sign_out_elsewhere()
        self.assertGreater(self.mark(), 1000)
        # A watcher would have checked twice by now, and a focus handler at once.
        time.sleep(4)
        activate(main)
        time.sleep(1)
        self.assertEqual(self.signin_lines(shell), [PREFIX + "start: off"])
        self.assertEqual(watch.shell_events(shell.pid), [])
        self.assertEqual(len(self.page_loads(PANEL_PATH)), 1)


if __name__ == "__main__":
    unittest.main()
