"""Nothing waits for ever and nothing starves, with the real shell: a held
device.lock with many sign-in calls, a speech client that never ends, sign-out
marks that are not small files, a session bus that never answers, a huge
service reply, the last window closed while a mint still runs, and the exact
readers of the stored record. Runs inside tests/harness/sandbox.sh.

Times are printed as figures ("figure: ..." on standard error); the tests
assert the order of events and the outcomes, never a time.
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from e2elib import activate, page, proc_status_kib, wait_window
from test_faults import CALL_JS as FAULT_CALL_JS, SIGNIN_LOG, TICKET, FaultCase, wait_until
from test_signin_lib import TOKEN, record_text, store_secret, stored_secret

PANEL_PATH = "/app/materials"
NO_RECORD = "shared sign-in: signed out (no record)\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
STATE_OFF = "shared sign-in: signed out\n"
NO_VAULT = "shared sign-in: sign-out failed (no-vault)\n"

# call() and step() of the fault tests, and timed(): a call's reply with the
# time it came back (ms since the page started), to tell the order of replies.
CALL_JS = FAULT_CALL_JS + """
async function timed(name, args) {
  const out = await call(name, args);
  out.at = Math.round(performance.now());
  return out;
}
function pause(ms) { return new Promise(done => setTimeout(done, ms)); }
"""


def figure(text):
    print(f"figure: {text}", file=sys.stderr, flush=True)



def bytes_read(pid):
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError(f"no rchar for {pid}")


class SilentBus:
    """A Unix socket that accepts every connection and never says a word."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(64)
        self.held = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return f"unix:path={self.path}"

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.closed = True
        self.server.close()
        for conn in self.held:
            conn.close()


class WaitsCase(FaultCase):
    """A fresh sign-in directory and no stored record for every test; the
    shell and its command-line modes run with the shared sign-in on."""

    def setUp(self):
        super().setUp()
        self.mark = os.path.join(self.dir, "signed-out-at")
        self.env = {"TOVRA_SIGNIN_DIR": self.dir, "TOVRA_SHARED_SIGNIN": "1"}

    def result(self, tag, timeout=60):
        return super().result(tag, timeout)

    def hold_lock(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.lock, "w") as lock:
            lock.write("4242\n")

    def run_cli(self, option, env=None, timeout=90):
        full_env = dict(os.environ)
        full_env.update(self.env)
        full_env.update(env or {})
        start = time.monotonic()
        result = subprocess.run([os.environ["TOVRA_BIN"], option], env=full_env, capture_output=True,
                                text=True, timeout=timeout)
        return result.returncode, result.stdout, result.stderr, time.monotonic() - start


class HeldLock(WaitsCase):
    CALLS = 30

    def test_window_call_answers_before_the_first_busy(self):
        self.hold_lock()
        self.standin.page(PANEL_PATH, page(CALL_JS + f"""
      const forgets = [];
      for (let i = 0; i < {self.CALLS}; ++i) forgets.push(timed('tovra_signin_forget'));
      await pause(200);
      const windowCall = await timed('tovra_window_ctl', {{op: 'framed'}});
      return {{window: windowCall, forgets: await Promise.all(forgets)}};
""", tag="starve"))
        shell = self.start_shell(env=self.env)
        out = self.result("starve")
        forgets = out["forgets"]
        self.assertEqual([reply.get("err") for reply in forgets], ["busy"] * self.CALLS)
        self.assertEqual(out["window"].get("ok", "no answer"), None, out["window"])
        first_busy = min(reply["at"] for reply in forgets)
        self.assertLess(out["window"]["at"], first_busy)
        figure(f"held lock: window call {out['window']['ms']} ms; {self.CALLS} forgets busy after "
               f"{min(r['ms'] for r in forgets)}..{max(r['ms'] for r in forgets)} ms")
        self.assertEqual(self.signin_lines(shell).count("forget: busy"), self.CALLS)
        self.assertTrue(os.path.exists(self.lock))  # the other holder's lock is left alone
        self.assert_alive(shell)


SPEECH_TOOL = """#!{python}
import json, os, sys, time
with open({log!r}, "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:], "pid": os.getpid(), "time": time.time()}}) + "\\n")
if sys.argv[1:] == ["-C"]:
    time.sleep(100000)
"""


class SpeechThatNeverEnds(WaitsCase):
    def test_speak_answers_and_the_window_call_within_the_bound(self):
        log = os.path.join(self.scratch, "spd-say.jsonl")
        tool = os.path.join(os.environ["SANDBOX_BIN"], "spd-say")
        with open(tool, "w") as script:
            script.write(SPEECH_TOOL.format(python=sys.executable, log=log))
        os.chmod(tool, 0o755)
        self.addCleanup(os.remove, tool)
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      const speaking = timed('tts_speak', {text: 'hello'});
      await pause(300);
      const windowCall = await timed('tovra_window_ctl', {op: 'framed'});
      return {speak: await speaking, window: windowCall};
""", tag="speech"))
        shell = self.start_shell()
        out = self.result("speech")
        self.assertIn("ok", out["speak"], out["speak"])
        self.assertIsNone(out["speak"]["ok"])
        self.assertEqual(out["window"].get("ok", "no answer"), None, out["window"])
        figure(f"cancel that never ends: tts_speak {out['speak']['ms']} ms, window call made during it "
               f"{out['window']['ms']} ms")

        with open(log) as runs:
            runs = [json.loads(line) for line in runs]
        cancel = [run for run in runs if run["argv"] == ["-C"]]
        self.assertEqual(len(cancel), 1, runs)
        # The speech went ahead after the cancel was given up, and the cancel is gone.
        wait_until(lambda: any(run["argv"][-1] == "hello" for run in self.runs(log)), 20, "the speech")
        wait_until(lambda: not os.path.exists(f"/proc/{cancel[0]['pid']}"), 10, "the cancel's end")
        self.assert_alive(shell)

    def runs(self, log):
        with open(log) as runs:
            return [json.loads(line) for line in runs]


class OddMarks(WaitsCase):
    """Sign-out marks that are no small regular file read as 0 everywhere."""

    BIG = 300 * 1024 * 1024

    def make_mark(self, kind):
        os.makedirs(self.dir, exist_ok=True)
        if kind == "fifo":
            os.mkfifo(self.mark)
        elif kind == "dev-zero":
            os.symlink("/dev/zero", self.mark)
        else:
            with open(self.mark, "wb") as mark:
                mark.write(b"42\n")
                mark.truncate(self.BIG)

    def test_start_up_watcher_and_sign_out(self):
        for kind in ("fifo", "dev-zero", "300MB"):
            with self.subTest(kind=kind):
                self.standin.reset()
                self.step(0)
                for name in os.listdir(self.dir) if os.path.isdir(self.dir) else []:
                    os.remove(os.path.join(self.dir, name))
                self.check_mark(kind)

    def check_mark(self, kind):
        self.make_mark(kind)
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      await step(1);
      return await call('tovra_window_ctl', {op: 'framed'});
""", tag="mark"))
        start = time.monotonic()
        shell = self.start_shell(env=self.env)
        shell.wait_line(SIGNIN_LOG + "start: own sign-in (no-record)", timeout=30)
        wid = wait_window(title="Material Science", timeout=30)
        figure(f"{kind} mark: window shown {time.monotonic() - start:.2f} s after start")
        # Two cycles of the watcher and a focus of the main window read the mark.
        read_before = bytes_read(shell.pid)
        time.sleep(3.5)
        activate(wid)
        self.step(1)
        self.assertEqual(self.result("mark").get("ok", "no answer"), None)
        read = bytes_read(shell.pid) - read_before
        figure(f"{kind} mark: {read} bytes read by the shell in 3.5 s of watching")
        self.assertLess(read, 50 * 1024 * 1024)
        self.assertNotIn("signed out elsewhere: clearing this app's cookies and showing the sign-in wall",
                         self.signin_lines(shell))
        self.assert_alive(shell)
        shell.close()

        code, out, err, took = self.run_cli("--tovra-signout")
        figure(f"{kind} mark: --tovra-signout {took:.2f} s")
        self.assertEqual((code, out, err), (0, NO_RECORD, ""))
        self.assertFalse(os.path.islink(self.mark))
        with open(self.mark) as mark:
            self.assertGreater(int(mark.read()), 0)
        self.assertFalse(os.path.exists(self.lock))


class SilentSessionBus(WaitsCase):
    def setUp(self):
        super().setUp()
        self.bus = SilentBus(os.path.join(self.scratch, "bus"))
        self.addCleanup(self.bus.close)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address

    def test_command_line_modes(self):
        code, out, err, took = self.run_cli("--tovra-signin-state")
        figure(f"silent bus: --tovra-signin-state {took:.2f} s")
        self.assertEqual((code, out, err), (0, STATE_OFF, ""))
        code, out, err, took = self.run_cli("--tovra-signout")
        figure(f"silent bus: --tovra-signout {took:.2f} s")
        self.assertEqual((code, out, err), (2, "", NO_VAULT))
        self.assertFalse(os.path.exists(self.lock))

    def test_start_up(self):
        # Only the sign-in's part: the main window that follows is GTK's, and
        # GTK's web view asks the same bus for its file-transfer portal
        # without a bound of its own.
        start = time.monotonic()
        shell = self.start_shell(env=self.env)
        shell.wait_line(SIGNIN_LOG + "start: own sign-in (no-vault)", timeout=60)
        figure(f"silent bus: start-up line after {time.monotonic() - start:.2f} s")
        self.assertEqual(self.signin_lines(shell), ["start: own sign-in (no-vault)"])
        self.assertFalse(os.path.exists(self.lock))
        self.assert_alive(shell)


class HugeReply(WaitsCase):
    def test_reply_over_a_mebibyte_is_a_bad_reply(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": TICKET}, pad_bytes=400 * 1024 * 1024)
        self.standin.page(PANEL_PATH, page(CALL_JS + "return await call('tovra_signin_mint', {access: 'a-1'});",
                                           tag="huge"))
        shell = self.start_shell(env=self.env)
        out = self.result("huge")
        self.assertEqual(out.get("err"), "bad-reply", out)
        figure(f"400 MB reply: mint {out['ms']} ms, shell peak RSS {proc_status_kib(shell.pid, 'VmHWM')} KiB")
        shell.wait_line(SIGNIN_LOG + "mint: bad-reply")
        self.assertEqual(self.standin.requests("/api/sso/client-session"), [])
        self.assertFalse(os.path.exists(self.lock))
        self.assert_alive(shell)

    def test_reply_of_a_mebibyte_is_read(self):
        body = json.dumps({"ticket": TICKET}).encode()
        self.route_sign_in_service()
        # The latest route wins: the ticket's reply is padded to 1 MiB.
        self.standin.route("/api/sso/ticket", 200, json={"ticket": TICKET}, pad_bytes=1024 * 1024 - len(body))
        self.standin.page(PANEL_PATH, page(CALL_JS + "return await call('tovra_signin_mint', {access: 'a-1'});",
                                           tag="mib"))
        self.start_shell(env=self.env)
        self.assertEqual(self.result("mib").get("ok"), True)
        self.assertEqual(json.loads(stored_secret())["refresh_token"], TOKEN)


class LastWindowClosedDuringAMint(WaitsCase):
    def test_no_lock_is_left(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": TICKET}, delay_ms=3000)
        self.standin.route("/api/sso/client-session", 200,
                           json={"user": {"id": "u-1"}, "token": "access-2", "refreshToken": TOKEN})
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      call('tovra_signin_mint', {access: 'a-1'});
      await pause(500);
      await call('tovra_window_ctl', {op: 'close'});
""", tag="close"))
        shell = self.start_shell(env=self.env)
        wait_until(lambda: os.path.exists(self.lock), 30, "the mint's lock")
        taken = time.monotonic()
        self.assertEqual(shell.wait(timeout=60), 0)
        figure(f"last window closed during a mint: the process ended {time.monotonic() - taken:.2f} s "
               f"after the lock was taken")
        self.assertFalse(os.path.exists(self.lock))
        self.assertIn("mint: shared record written", self.signin_lines(shell))
        self.assertEqual(json.loads(stored_secret())["user_id"], "u-1")


class ExactReaders(WaitsCase):
    """Entries written by secret-tool that no JSON reader may take as a record."""

    def test_entries_with_a_nul_or_a_byte_order_mark_read_as_none(self):
        record = record_text().encode()
        cases = {"nul in the text": record[:20] + b"\0" + record[20:], "nul after the text": record + b"\0",
                 "byte-order mark": b"\xef\xbb\xbf" + record}
        for name, data in cases.items():
            with self.subTest(case=name):
                store_secret(data)
                self.assertEqual(stored_secret(), data.decode())
                self.assertEqual(self.run_cli("--tovra-signin-state")[:3], (0, STATE_OFF, ""))
                # No record: no logout call, and the entry goes.
                self.assertEqual(self.run_cli("--tovra-signout")[:3], (0, NO_RECORD, ""))
                self.assertIsNone(stored_secret())
        self.assertEqual(self.standin.requests("/api/auth/logout"), [])
        # A clean record is still found.
        store_secret(record)
        self.assertEqual(self.run_cli("--tovra-signout")[:3], (0, REMOVED, ""))

    def test_ticket_reply_with_a_byte_order_mark_is_a_bad_reply(self):
        self.standin.route("/api/sso/ticket", 200, body="\ufeff" + json.dumps({"ticket": TICKET}),
                           headers={"Content-Type": "application/json"})
        self.standin.page(PANEL_PATH, page(CALL_JS + "return await call('tovra_signin_mint', {access: 'a-1'});",
                                           tag="bom"))
        shell = self.start_shell(env=self.env)
        self.assertEqual(self.result("bom").get("err"), "bad-reply")
        shell.wait_line(SIGNIN_LOG + "mint: bad-reply")
        self.assertEqual(self.standin.requests("/api/sso/client-session"), [])


class RefusedSharedTempDir(WaitsCase):
    """No TOVRA_SIGNIN_DIR or XDG_RUNTIME_DIR: the directory is in the shared temporary folder."""

    def test_a_planted_link_is_refused_with_one_line(self):
        tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(os.path.join(tmp, "elsewhere"))
        planted = os.path.join(tmp, "tovra-signin-7b2b135d")  # the name for HOME=/home/u
        os.symlink(os.path.join(tmp, "elsewhere"), planted)
        env = {"TOVRA_SIGNIN_DIR": "", "XDG_RUNTIME_DIR": "", "TMPDIR": tmp, "HOME": "/home/u"}
        code, out, err, _took = self.run_cli("--tovra-signout", env=env)
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, f"{SIGNIN_LOG}sign-in directory refused: {planted} is a link\n"
                              "shared sign-in: sign-out failed (busy)\n")
        self.assertEqual(os.listdir(os.path.join(tmp, "elsewhere")), [])


if __name__ == "__main__":
    unittest.main()
