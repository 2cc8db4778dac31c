"""The shell when the world around it fails: no session bus, a Secret Service
that goes away, a sign-in service that never answers, a lock holder that was
killed, an installer file that vanishes, a full disk, and two windows that call
commands as fast as they can. Each test checks what the user sees and what is
kept. Runs inside tests/harness/sandbox.sh.

Pages that must wait for the test between their steps poll GET /_fault/step,
a route of the stand-in that the test moves on with `self.step(n)`.
"""

import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2elib import E2ETestCase, activate, find_windows, page, recorded_calls, wait_window

PANEL_PATH = "/app/materials"
SERVICE = "ir.tovra.desktop.signin"
TOKEN = "abcdefghijklmnop"  # 16 bytes: the shortest valid refresh token
TICKET = "T" * 24
KEYRING_PASSWORD = "tovra-sandbox"  # the sandbox's keyring password
NO_BUS = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
SIGNIN_ON = {"TOVRA_SHARED_SIGNIN": "1"}
SIGNIN_LOG = "[tovra-signin] "

CALL_JS = """
async function call(name, args) {
  const start = performance.now();
  let out;
  try { out = {ok: await window.__WEBSHELL__.core.invoke(name, args || {})}; }
  catch (e) { out = {err: typeof e === 'string' ? e : String(e)}; }
  out.ms = Math.round(performance.now() - start);
  return out;
}
function report(body) {
  return fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                            body: JSON.stringify(body)});
}
async function step(n) {
  for (;;) {
    try {
      const reply = await fetch('/_fault/step', {cache: 'no-store'});
      if ((await reply.json()).step >= n) return;
    } catch (e) {}
    await new Promise(done => setTimeout(done, 50));
  }
}
"""


def record_text(user="u-1", token=TOKEN, updated_at=1):
    return '{"v":1,"user_id":"%s","refresh_token":"%s","updated_at":%d}' % (user, token, updated_at)


def store_secret(text):
    """Writes the entry the way another shell would find it."""
    subprocess.run(["secret-tool", "store", "--label", "x", "service", SERVICE, "username", "shared"],
                   input=text.encode(), check=True, timeout=30)


def stored_secret():
    result = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", "shared"],
                            capture_output=True, timeout=30)
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def clear_entry():
    subprocess.run(["secret-tool", "clear", "service", SERVICE, "username", "shared"], timeout=30)


def pids_named(name):
    """Processes of this sandbox whose program is `name`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                program = cmdline.read().split(b"\0", 1)[0]
        except OSError:
            continue
        if os.path.basename(program.decode(errors="replace")) == name:
            found.append(int(entry))
    return found


def anon_kib(pid):
    """Pss_Anon of a process: its heap and other private memory. The file-backed
    rest of Pss moves with whatever else maps the same libraries."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    raise AssertionError(f"no Pss_Anon for {pid}")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not within {timeout}s")
        time.sleep(0.05)


class FaultCase(E2ETestCase):
    """A fresh sign-in directory and no stored record for every test."""

    def setUp(self):
        super().setUp()
        clear_entry()
        self.addCleanup(clear_entry)
        self.step(0)
        scratch = tempfile.TemporaryDirectory(dir=os.environ["SANDBOX_DIR"])
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.dir = os.path.join(self.scratch, "signin")
        os.environ["TOVRA_SIGNIN_DIR"] = self.dir
        self.addCleanup(os.environ.pop, "TOVRA_SIGNIN_DIR", None)
        self.lock = os.path.join(self.dir, "device.lock")

    def step(self, number):
        self.standin.route("/_fault/step", 200, method="GET", json={"step": number})

    def report(self, kind, timeout=40):
        return self.standin.wait_report(lambda body: body["kind"] == kind, timeout=timeout)

    def result(self, tag, timeout=40):
        report = self.standin.wait_report(lambda body: body["tag"] == tag, timeout=timeout)
        self.assertEqual(report["kind"], "result", report)
        return report["value"]

    def route_sign_in_service(self, user="u-1", token=TOKEN):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": TICKET})
        self.standin.route("/api/sso/client-session", 200,
                           json={"user": {"id": user}, "token": "access-2", "refreshToken": token})

    def signin_lines(self, shell):
        return [line[len(SIGNIN_LOG):] for line in shell.lines() if line.startswith(SIGNIN_LOG)]

    def assert_alive(self, shell):
        self.assertIsNone(shell.proc.poll(), "the shell ended:\n" + "\n".join(shell.lines()[-30:]))

    def run_cli(self, option, env=None, timeout=60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run([os.environ["TOVRA_BIN"], option], env=full_env, capture_output=True,
                                text=True, timeout=timeout)
        return result.returncode, result.stdout, result.stderr


class NoSessionBus(FaultCase):
    """No D-Bus session at all: the address leads nowhere and nothing can be autolaunched."""

    def test_command_line_modes(self):
        self.assertEqual(self.run_cli("--tovra-signin-state", env=NO_BUS), (0, "shared sign-in: signed out\n", ""))
        self.assertEqual(self.run_cli("--tovra-signout", env=NO_BUS),
                         (2, "", "shared sign-in: sign-out failed (no-vault)\n"))
        self.assertFalse(os.path.exists(self.lock))

    def test_shell_signs_in_on_its_own(self):
        self.route_sign_in_service()
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      return {mint: await call('tovra_signin_mint', {access: 'access-1'}),
              state: await call('tovra_signin_state'),
              forget: await call('tovra_signin_forget'),
              after: await call('plugin:app|version')};
""", tag="no-bus"))
        shell = self.start_shell(env={**SIGNIN_ON, **NO_BUS})
        out = self.result("no-bus")
        self.assertEqual(out["mint"]["err"], "no-vault")
        self.assertEqual(out["state"]["ok"], {"signed_in": False})
        self.assertEqual(out["forget"]["err"], "no-vault")
        self.assertIn("ok", out["after"])
        lines = self.signin_lines(shell)
        self.assertEqual(lines[0], "start: own sign-in (no-vault)")
        self.assertIn("mint: no-vault", lines)
        self.assertIn("forget: no-vault", lines)
        # The service was asked for the session; only the store failed.
        self.assertEqual(len(self.standin.requests("/api/sso/client-session")), 1)
        self.assertFalse(os.path.exists(self.lock))
        self.assert_alive(shell)


class SecretServiceGoesAway(FaultCase):
    """gnome-keyring-daemon is killed while the shell runs."""

    PROMPT = "Unlock Login Keyring"

    def setUp(self):
        super().setUp()
        # Whatever a test left, the next one finds the keyring as the sandbox made it.
        self.addCleanup(self.restart_keyring)

    def kill_keyring(self):
        pids = pids_named("gnome-keyring-daemon")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(pids) & set(pids_named("gnome-keyring-daemon")), 10, "the keyring's end")
        return pids

    def restart_keyring(self):
        """Started as the sandbox starts it: the login keyring unlocked with its password."""
        self.kill_keyring()
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input=KEYRING_PASSWORD.encode(), check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: subprocess.run(["secret-tool", "search", "service", SERVICE], capture_output=True,
                                          timeout=30).returncode == 0, 20, "the keyring's return")

    def block_activation(self):
        """The bus would start the daemon again at the next call: make that start fail."""
        daemon = subprocess.run(["sh", "-c", "command -v gnome-keyring-daemon"], capture_output=True,
                                text=True, check=True).stdout.strip()
        failing = os.path.join(self.scratch, "no-keyring")
        with open(failing, "w") as script:
            script.write("#!/bin/sh\nexit 1\n")
        os.chmod(failing, 0o755)
        subprocess.run(["mount", "--bind", failing, daemon], check=True)
        unblock = lambda: subprocess.run(["umount", daemon], stderr=subprocess.DEVNULL)
        self.addCleanup(unblock)
        return unblock

    def answer_prompt(self, *keys, text=None):
        wid = wait_window(title=self.PROMPT, timeout=30)
        activate(wid)
        if text is not None:
            subprocess.run(["xdotool", "type", "--delay", "20", text], check=True, timeout=30)
        subprocess.run(["xdotool", "key", *keys], check=True, timeout=30)
        wait_until(lambda: not find_windows(title=self.PROMPT), 20, "the prompt's end")

    def test_store_gone_then_back(self):
        store_secret(record_text())
        self.route_sign_in_service(user="u-2", token=TOKEN + "-new")
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      await report({kind: 'before', state: await call('tovra_signin_state')});
      await step(1);
      await report({kind: 'gone', state: await call('tovra_signin_state'),
                    mint: await call('tovra_signin_mint', {access: 'access-1'}),
                    forget: await call('tovra_signin_forget')});
      await step(2);
      return {state: await call('tovra_signin_state')};
""", tag="vanish"))
        shell = self.start_shell(env=SIGNIN_ON)
        self.assertEqual(self.report("before")["state"]["ok"], {"signed_in": True})

        unblock = self.block_activation()
        self.kill_keyring()
        self.step(1)
        gone = self.report("gone", timeout=60)
        self.assertEqual(gone["state"]["ok"], {"signed_in": False})
        self.assertEqual(gone["mint"]["err"], "no-vault")
        self.assertEqual(gone["forget"]["err"], "no-vault")
        self.assertEqual(self.signin_lines(shell)[1:], ["mint: no-vault", "forget: no-vault"])
        self.assertFalse(os.path.exists(self.lock))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "signed-out-at")))
        self.assert_alive(shell)

        unblock()
        self.restart_keyring()
        self.step(2)
        # The same process finds the store again, and the record as it was.
        self.assertEqual(self.result("vanish", timeout=60)["state"]["ok"], {"signed_in": True})
        self.assertEqual(stored_secret(), record_text())
        self.assert_alive(shell)

    def test_store_started_again_locked_asks_for_the_password(self):
        # The bus starts the daemon again by itself, with the login keyring
        # locked: the store's client asks the user to unlock it.
        store_secret(record_text())
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      await report({kind: 'before', state: await call('tovra_signin_state')});
      await step(1);
      await report({kind: 'cancelled', state: await call('tovra_signin_state')});
      await step(2);
      return {state: await call('tovra_signin_state')};
""", tag="relocked"))
        shell = self.start_shell(env=SIGNIN_ON)
        self.assertEqual(self.report("before")["state"]["ok"], {"signed_in": True})

        self.kill_keyring()
        self.step(1)
        self.answer_prompt("Escape")
        self.assertEqual(self.report("cancelled")["state"]["ok"], {"signed_in": False})
        self.assert_alive(shell)
        self.step(2)
        self.answer_prompt("Return", text=KEYRING_PASSWORD)
        self.assertEqual(self.result("relocked")["state"]["ok"], {"signed_in": True})
        self.assertEqual(stored_secret(), record_text())
        self.assert_alive(shell)


class HangingSignInService(FaultCase):
    def test_mint_gives_up_within_the_client_bounds(self):
        self.standin.route("/api/sso/ticket", 200, hang=True)
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      return await call('tovra_signin_mint', {access: 'access-1'});
""", tag="hang"))
        shell = self.start_shell(env=SIGNIN_ON)
        out = self.result("hang", timeout=60)
        self.assertEqual(out["err"], "unavailable")
        # Connect 4 s, whole request 8 s: the call waits for the 8 s bound and
        # no longer (a little slack for the lock and the threads).
        self.assertGreater(out["ms"], 7000)
        self.assertLess(out["ms"], 10000)
        self.assertEqual(len(self.standin.requests("/api/sso/ticket")), 1)
        self.assertEqual(self.standin.requests("/api/sso/client-session"), [])
        self.assertFalse(os.path.exists(self.lock))
        shell.wait_line(SIGNIN_LOG + "mint: unavailable")
        self.assertIsNone(stored_secret())
        self.assert_alive(shell)


class KilledLockHolder(FaultCase):
    def hold_lock_and_die(self):
        """A process that takes device.lock the way a shell does and is killed with SIGKILL."""
        os.makedirs(self.dir, exist_ok=True)
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import os, sys, time\n"
             "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)\n"
             "os.write(fd, b'%d\\n' % os.getpid()); os.close(fd)\n"
             "print('held', flush=True); time.sleep(600)\n",
             self.lock], stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline(), "held\n")
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait(10)
        holder.stdout.close()
        with open(self.lock) as left:
            self.assertEqual(left.read(), f"{holder.pid}\n")

    def test_lock_of_a_killed_holder_is_taken_over_after_20_s(self):
        self.hold_lock_and_die()
        # Age the lock so the test need not wait 20 s: 15 s old now, so a try
        # with its 3 s wait still meets a fresh lock.
        aged = time.time() - 15
        os.utime(self.lock, (aged, aged))
        self.assertEqual(self.run_cli("--tovra-signout"), (2, "", "shared sign-in: sign-out failed (busy)\n"))
        self.assertTrue(os.path.exists(self.lock))
        self.assertIsNone(self.mark())

        time.sleep(max(0.0, aged + 20.5 - time.time()))
        self.assertEqual(self.run_cli("--tovra-signout"), (0, "shared sign-in: signed out (no record)\n", ""))
        self.assertFalse(os.path.exists(self.lock))
        self.assertIsNotNone(self.mark())

    def mark(self):
        try:
            with open(os.path.join(self.dir, "signed-out-at")) as mark:
                return mark.read()
        except FileNotFoundError:
            return None


def b64(data):
    return base64.b64encode(data).decode()


class InstallerFileFaults(FaultCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp)
        self.folder = os.path.join(self.tmp, "tovra-update")

    def test_file_removed_between_two_chunks(self):
        first, second, third = b"A" * 1000, b"B" * 500, b"C" * 30
        self.standin.page(PANEL_PATH, page(CALL_JS + f"""
      const events = [];
      window.__WEBSHELL__.event.listen('tovra://update-progress', e => events.push(e.payload.received));
      const out = {{begin: await call('tovra_update_begin', {{filename: 'tool.deb'}}),
                   first: await call('tovra_update_chunk', {{data: '{b64(first)}'}})}};
      await report({{kind: 'first-chunk'}});
      await step(1);
      out.second = await call('tovra_update_chunk', {{data: '{b64(second)}'}});
      await report({{kind: 'second-chunk'}});
      await step(2);
      out.third = await call('tovra_update_chunk', {{data: '{b64(third)}'}});
      out.install = await call('tovra_update_install');
      await new Promise(done => setTimeout(done, 300));
      out.events = events;
      return out;
""", tag="removed"))
        shell = self.start_shell(env={"TMPDIR": self.tmp})
        self.report("first-chunk")
        path = os.path.join(self.folder, "tool.deb")
        os.remove(path)
        self.step(1)
        self.report("second-chunk")
        self.assertFalse(os.path.exists(path))
        # An empty file in its place: the count was kept, so the next chunk
        # counts on from the first one.
        open(path, "wb").close()
        self.step(2)
        out = self.result("removed")
        self.assertEqual(out["first"]["ok"], 1000)
        self.assertEqual(out["second"]["err"], "No such file or directory (os error 2)")
        self.assertEqual(out["third"]["ok"], 1030)
        self.assertEqual(out["install"]["err"], "incomplete download")
        self.assertEqual(out["events"], [1000, 1030])
        with open(path, "rb") as stored:
            self.assertEqual(stored.read(), third)
        self.assert_alive(shell)

    def test_full_disk_during_a_chunk(self):
        # A 1 MiB file system of its own as TMPDIR, in the sandbox's mount namespace.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tovra-full", self.tmp], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.tmp])
        self.install_recorder("xdg-open")  # were the install to go ahead
        first, second, third = os.urandom(512 * 1024), os.urandom(768 * 1024), b"end"
        self.standin.page(PANEL_PATH, page(CALL_JS + f"""
      const events = [];
      window.__WEBSHELL__.event.listen('tovra://update-progress', e => events.push(e.payload.received));
      const out = {{begin: await call('tovra_update_begin', {{filename: 'tool.deb'}}),
                   first: await call('tovra_update_chunk', {{data: '{b64(first)}'}}),
                   second: await call('tovra_update_chunk', {{data: '{b64(second)}'}}),
                   full_install: await call('tovra_update_install')}};
      await report({{kind: 'full'}});
      await step(1);
      out.third = await call('tovra_update_chunk', {{data: '{b64(third)}'}});
      await new Promise(done => setTimeout(done, 300));
      out.events = events;
      return out;
""", tag="full"))
        shell = self.start_shell(env={"TMPDIR": self.tmp})
        self.report("full", timeout=60)
        path = os.path.join(self.folder, "tool.deb")
        on_disk = os.path.getsize(path)
        # Room again: the count must still be that of the first chunk.
        subprocess.run(["mount", "-o", "remount,size=4m", self.tmp], check=True)
        self.step(1)
        out = self.result("full", timeout=60)
        self.assertEqual(out["first"]["ok"], len(first))
        self.assertEqual(out["second"]["err"], "No space left on device (os error 28)")
        # Part of the piece went to disk before the space ran out, uncounted;
        # install refuses such a file.
        self.assertGreater(on_disk, len(first))
        self.assertEqual(out["full_install"]["err"], "incomplete download")
        self.assertEqual(recorded_calls("xdg-open"), [])
        self.assertEqual(out["third"]["ok"], len(first) + len(third))
        self.assertEqual(out["events"], [len(first), len(first) + len(third)])
        self.assert_alive(shell)


LOOP_JS = """
  const SECONDS = __SECONDS__, LANES = 4;
  const commands = [
    ['tts_available', {}],
    ['plugin:app|version', {}],
    ['plugin:path|basename', {path: '/a/b/c.txt'}],
    ['plugin:event|emit', {event: 'fault://ping', payload: {from: location.pathname}}],
    ['tovra_signin_state', {}],
    ['tovra_signin_mint', {access: 'access-1'}],
    ['tovra_signin_forget', {}],
    ['tovra_update_chunk', {data: 'QQ'}],
    ['no_such_command', {}],
    ['dovu_devtools', {}],
  ];
  const invoke = window.__WEBSHELL__.core.invoke;
  let pings = 0;
  window.__WEBSHELL__.event.listen('fault://ping', () => { pings++; });
  let sent = 0, answered = 0;
  const outcomes = {};
  function note(name, outcome) {
    answered++;
    const seen = outcomes[name] || (outcomes[name] = {});
    const key = JSON.stringify(outcome);
    seen[key] = (seen[key] || 0) + 1;
  }
  await report({kind: 'loop-start', window: __WINDOW__, at: Date.now()});
  const end = performance.now() + SECONDS * 1000;
  async function lane(offset) {
    for (let i = offset; performance.now() < end; i++) {
      const [name, args] = commands[i % commands.length];
      sent++;
      try {
        const value = await invoke(name, args);
        note(name, {ok: name === 'tts_available' ? typeof value : value});
      } catch (e) { note(name, {err: String(e)}); }
    }
  }
  const lanes = [];
  for (let l = 0; l < LANES; l++) lanes.push(lane(l));
  await Promise.all(lanes);
  await report({kind: 'loop-done', window: __WINDOW__, sent, answered, outcomes, pings});
"""

OWN_OUTCOMES = {
    "tts_available": {"ok": "boolean"},
    "plugin:app|version": None,  # the product's version: any text
    "plugin:path|basename": {"ok": "c.txt"},
    "plugin:event|emit": {"ok": None},
    "tovra_signin_state": {"ok": {"signed_in": False}},
    "tovra_signin_mint": {"ok": False},
    "tovra_signin_forget": {"ok": False},
    "tovra_update_chunk": {"err": "no download in progress"},
    "no_such_command": {"err": "Command no_such_command not allowed by ACL"},
    "dovu_devtools": {"err": "command dovu_devtools not found"},  # a permission with no body
}
OTHER_WINDOW_OUTCOMES = {
    **OWN_OUTCOMES,
    "tovra_signin_state": {"err": "no"},
    "tovra_signin_mint": {"err": "no"},
    "tovra_update_chunk": {"err": "update: not the application's own page"},
}


class CommandStorm(FaultCase):
    SECONDS = 30

    def loop_page(self, window, before=""):
        js = LOOP_JS.replace("__SECONDS__", str(self.SECONDS)).replace("__WINDOW__", json.dumps(window))
        return page(CALL_JS + before + js, tag=window)

    def test_two_windows_calling_in_a_tight_loop(self):
        self.standin.page("/battle", self.loop_page("battle"), host="app.tovra.ir")
        self.standin.page(PANEL_PATH, self.loop_page("main", before="""
      const opened = await call('tovra_open_window', {url: 'https://app.tovra.ir/battle', label: 'tovra-battle-1'});
      if (!('ok' in opened)) throw new Error('no second window: ' + JSON.stringify(opened));
"""), host="app.tovra.ir")
        shell = self.start_shell()
        started = max(self.report_of("loop-start", window)["at"] for window in ("main", "battle")) / 1000
        # Past the first calls' one-time work (which, caches, the runtime's threads).
        time.sleep(max(0.0, started + 5 - time.time()))
        early = anon_kib(shell.pid)
        done = {window: self.report_of("loop-done", window, timeout=self.SECONDS + 60) for window in ("main", "battle")}
        late = anon_kib(shell.pid)

        for window, expected in (("main", OWN_OUTCOMES), ("battle", OTHER_WINDOW_OUTCOMES)):
            with self.subTest(window=window):
                counts = done[window]
                self.assertEqual(counts["answered"], counts["sent"])
                self.assertGreater(counts["sent"], 1000)
                for name, outcome in expected.items():
                    seen = [json.loads(key) for key in counts["outcomes"][name]]
                    if outcome is None:
                        self.assertEqual(len(seen), 1, (name, seen))
                        self.assertIn("ok", seen[0])
                    else:
                        self.assertEqual(seen, [outcome], name)
                self.assertGreater(counts["pings"], 0)
        self.assertLess(late - early, max(20 * 1024, early * 0.15),
                        f"the shell's anonymous memory went from {early} KiB to {late} KiB")
        self.assert_alive(shell)

    def report_of(self, kind, window, timeout=40):
        return self.standin.wait_report(lambda body: body["kind"] == kind and body["window"] == window,
                                        timeout=timeout)


if __name__ == "__main__":
    unittest.main()
