"""Shared sign-in in the running shell: the five page commands from the own page,
from other windows and pages, and with the switch off.

The real binary ($TOVRA_BIN) runs against the real Secret Service and the HTTPS
stand-in of the sandbox (tests/harness/sandbox.sh). The test pages run a list
of steps: before each one a page waits until the test opens its gate (a GET
route /api/test/go/NAME), so the test can script the service's answers and
check the store, the sign-in directory and the log between two calls of one
page in one shell.

This file also holds what the other test_signin_shell_* files share
(SigninShellCase, the secret-store helpers, DirWatch); they import it as a
module, so its tests are not collected twice.
"""

import ctypes
import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from e2elib import PANEL_ADDRESS, E2ETestCase

SERVICE = "ir.tovra.desktop.signin"
PREFIX = "[tovra-signin] "
ELSEWHERE = PREFIX + "signed out elsewhere: clearing this app's cookies and showing the sign-in wall"
PANEL_PATH = "/app/materials"
PANEL_QUERY = "standalone=1&sv=1.0.0.14"
MAIN_TITLE = "Material Science"
TICKET = "ticket-0123456789abcdef"
REFRESH = "refresh-0123456789abcdef"
SECRET_TIMEOUT = 30


# --- the secret-store entry, as another program sees it ------------------------

def store_secret(text):
    subprocess.run(["secret-tool", "store", "--label", "shared sign-in", "service", SERVICE, "username", "shared"],
                   input=text.encode(), check=True, timeout=SECRET_TIMEOUT)


def record_text(user="u-1", token=REFRESH, updated_at=1):
    return json.dumps({"v": 1, "user_id": user, "refresh_token": token, "updated_at": updated_at},
                      separators=(",", ":"))


def store_record(user="u-1", token=REFRESH):
    store_secret(record_text(user, token))


def stored_secret():
    """The entry's text (secret-tool lookup), or None without an entry."""
    result = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", "shared"],
                            capture_output=True, timeout=SECRET_TIMEOUT)
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def stored_record():
    text = stored_secret()
    return None if text is None else json.loads(text)


def clear_entry():
    subprocess.run(["secret-tool", "clear", "service", SERVICE, "username", "shared"], timeout=SECRET_TIMEOUT)


# --- pages --------------------------------------------------------------------

STEP_HELPERS = """
const sleep = ms => new Promise(done => setTimeout(done, ms));
// keepalive: a report sent just before the shell navigates the page away still arrives.
function report(body) {
  return fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'}, keepalive: true,
                            body: JSON.stringify(Object.assign({href: location.href}, body))});
}
async function call(name, args) {
  const start = performance.now();
  try {
    const ok = await window.__WEBSHELL__.core.invoke(name, args || {});
    return {ok: ok === undefined ? null : ok, ms: performance.now() - start};
  } catch (e) {
    return {err: typeof e === 'string' ? e : String(e && e.message || e), ms: performance.now() - start};
  }
}
// Waits until the test opens the gate NAME.
async function go(name) {
  for (;;) {
    try {
      const reply = await fetch('/api/test/go/' + name, {cache: 'no-store'});
      if (reply.ok) return;
    } catch (e) {}
    await sleep(100);
  }
}
async function step(name, body) {
  await go(name);
  const value = await body();
  await report({kind: 'step', name: name, value: value});
  return value;
}
"""


def script_page(js, title="sign-in test"):
    """A page whose script (with the step helpers) runs once the page has loaded."""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{title}</title></head><body>
<script>
{STEP_HELPERS}
window.addEventListener('load', async function () {{
{js}
}});
</script>
</body></html>
"""


def calls_page(steps, then="", title="sign-in test"):
    """A page that runs [name, command, args] steps one by one, each behind its gate."""
    return script_page(f"""
  for (const [name, command, args] of {json.dumps(steps)}) await step(name, () => call(command, args));
{then}
""", title=title)


COOKIE_PAGE = script_page("""
  await report({kind: 'cookie', cookie: document.cookie});
""")


# --- who opens the files of the sign-in directory ---------------------------------

_FAN_CLASS_NOTIF = 0x0
_FAN_CLOEXEC = 0x1
_FAN_NONBLOCK = 0x2
_FAN_REPORT_TID = 0x100
_FAN_MARK_ADD = 0x1
_FAN_CLOSE_WRITE = 0x8
_FAN_CLOSE_NOWRITE = 0x10
_FAN_EVENT_ON_CHILD = 0x08000000
_AT_FDCWD = -100
_EVENT = struct.Struct("=IBBHQii")


class DirWatch:
    """Every file of one directory that a thread closes, with the thread: fanotify with
    thread ids. A read of the sign-out mark by the shell's main thread is the focus
    handler's check (the event loop runs on the main thread); a read by another thread
    of the shell with no command running is the watcher thread's check."""

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(_FAN_CLASS_NOTIF | _FAN_CLOEXEC | _FAN_NONBLOCK | _FAN_REPORT_TID,
                                     os.O_RDONLY)
        if self.fd < 0:
            raise unittest.SkipTest(f"fanotify is not available (errno {ctypes.get_errno()})")
        mask = _FAN_CLOSE_WRITE | _FAN_CLOSE_NOWRITE | _FAN_EVENT_ON_CHILD
        if libc.fanotify_mark(self.fd, _FAN_MARK_ADD, mask, _AT_FDCWD, os.fsencode(directory)) != 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise unittest.SkipTest(f"fanotify_mark failed (errno {error})")
        self.directory = directory
        self._events = []
        self._changed = threading.Condition()
        self._stop = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def _tgid(tid):
        try:
            with open(f"/proc/{tid}/status") as status:
                for line in status:
                    if line.startswith("Tgid:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def _read(self):
        while not self._stop:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 64 * 1024)
            except BlockingIOError:
                continue
            offset = 0
            while offset + _EVENT.size <= len(data):
                length, _vers, _reserved, _meta, mask, fd, tid = _EVENT.unpack_from(data, offset)
                offset += length
                name = None
                if fd >= 0:
                    try:
                        name = os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
                    finally:
                        os.close(fd)
                event = {"mask": mask, "tid": tid, "tgid": self._tgid(tid), "name": name,
                         "write": bool(mask & _FAN_CLOSE_WRITE), "time": time.monotonic()}
                with self._changed:
                    event["index"] = len(self._events)
                    self._events.append(event)
                    self._changed.notify_all()

    def close(self):
        self._stop = True
        self._reader.join(5)
        os.close(self.fd)

    def events(self, after=-1):
        with self._changed:
            return [e for e in self._events if e["index"] > after]

    def wait_event(self, pred, after=-1, timeout=20):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for event in self._events:
                    if event["index"] > after and pred(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching fanotify event in {timeout}s: {self._events[-20:]}")
                self._changed.wait(left)

    def point(self):
        """Index of a read made by this test thread now: every later event happened after it."""
        me = threading.get_native_id()
        path = os.path.join(self.directory, "signed-out-at")
        with open(path, "rb"):
            pass
        return self.wait_event(lambda e: e["tid"] == me and e["name"] == "signed-out-at")["index"]

    @staticmethod
    def mark_read_by(pid):
        return lambda e: e["name"] == "signed-out-at" and not e["write"] and e["tgid"] == pid

    @staticmethod
    def watcher_read(pid):
        return lambda e: DirWatch.mark_read_by(pid)(e) and e["tid"] != pid

    def shell_events(self, pid, after=-1):
        return [e for e in self.events(after) if e["tgid"] == pid]


# --- the base case ---------------------------------------------------------------

class SigninShellCase(E2ETestCase):
    """No entry in the store and a sign-in directory of its own for every test; shells
    start with the shared sign-in on (TOVRA_SHARED_SIGNIN unset) unless told."""

    def setUp(self):
        super().setUp()
        clear_entry()
        self.addCleanup(clear_entry)
        scratch = tempfile.mkdtemp(prefix="signin-shell.", dir=os.environ.get("SANDBOX_DIR"))
        self.addCleanup(shutil.rmtree, scratch, True)
        self.dir = os.path.join(scratch, "signin")
        self.env = {"TOVRA_SIGNIN_DIR": self.dir, "TOVRA_SHARED_SIGNIN": None}

    def start_signin_shell(self, *args, switch=None):
        env = dict(self.env)
        if switch is not None:
            env["TOVRA_SHARED_SIGNIN"] = switch
        return self.start_shell(*args, env=env)

    def process_env(self):
        env = dict(os.environ)
        for name, value in self.env.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def sign_out_elsewhere(self):
        """--tovra-signout in a process of its own, as another shell of the user would."""
        result = subprocess.run([os.environ["TOVRA_BIN"], "--tovra-signout"], env=self.process_env(),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def path(self, name):
        return os.path.join(self.dir, name)

    def mark(self):
        try:
            with open(self.path("signed-out-at")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def write_mark(self, value):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.path("signed-out-at"), "w") as f:
            f.write(f"{value}\n")

    def watch_dir(self):
        os.makedirs(self.dir, exist_ok=True)
        watch = DirWatch(self.dir)
        self.addCleanup(watch.close)
        return watch

    def open_gate(self, name, times=None):
        """Lets the page pass go(name); with `times`, only that many polls pass."""
        self.standin.route(f"/api/test/go/{name}", 200, method="GET", json={}, times=times)

    def run_step(self, name, timeout=40):
        """Opens the gate of one step and gives the value that the page reported for it."""
        self.open_gate(name)
        return self.standin.wait_report(lambda b: b["kind"] == "step" and b["name"] == name, timeout)["value"]

    def last_seq(self):
        return max((r["seq"] for r in self.standin.requests()), default=0)

    def service_requests(self, after=0):
        """The shell's calls of the sign-in API (POSTs; not the test's gates, reports or pages)."""
        return [r for r in self.standin.requests(method="POST")
                if r["seq"] > after and r["path"].startswith(("/api/sso/", "/api/auth/"))]

    def page_loads(self, path, after=0, host="app.tovra.ir"):
        return [r for r in self.standin.requests(path=path, host=host, method="GET") if r["seq"] > after]

    @staticmethod
    def signin_lines(shell, start=0):
        return [line for line in shell.lines()[start:] if line.startswith(PREFIX)]

    def dir_mtime(self):
        try:
            return os.stat(self.dir).st_mtime_ns
        except FileNotFoundError:
            return None


def reply_of(value):
    """A step's reply without its time: {"ok": ...} or {"err": ...}."""
    return {key: value[key] for key in ("ok", "err") if key in value}


def check_forget_here_reply(test, value, expected):
    """Forget-here answers before it sends the page away, so the page always sees the answer."""
    test.assertEqual(reply_of(value), {"ok": expected})


# --- the page commands -------------------------------------------------------------

OWN_PAGE_STEPS = [
    ["state-empty", "tovra_signin_state", {}],
    ["mint-blank", "tovra_signin_mint", {"access": " \t\u3000 "}],
    ["mint-refused", "tovra_signin_mint", {"access": "access-1"}],
    ["mint-unavailable", "tovra_signin_mint", {"access": "access-1"}],
    ["mint-bad-reply", "tovra_signin_mint", {"access": "access-1"}],
    ["mint-busy", "tovra_signin_mint", {"access": "access-1"}],
    # A blank at the end is no blank text: it is sent as it is.
    ["mint", "tovra_signin_mint", {"access": "access-1 "}],
    ["state-full", "tovra_signin_state", {}],
    ["share-blank", "tovra_signin_share", {"ticket": "   "}],
    ["share-refused", "tovra_signin_share", {"ticket": TICKET + "-2"}],
    ["share-invalid-user", "tovra_signin_share", {"ticket": TICKET + "-2"}],
    ["share", "tovra_signin_share", {"ticket": TICKET + "-2"}],
]


def session_reply(user, token):
    return {"user": {"id": user}, "token": "session-access", "refreshToken": token}


RECORD_A = {"v": 1, "user_id": "u-7", "refresh_token": REFRESH + "-a"}
RECORD_B = {"v": 1, "user_id": "u-8", "refresh_token": REFRESH + "-b"}
TICKET_OK = {"path": "/api/sso/ticket", "json": {"ticket": TICKET, "extra": [1]}}

# step: (routes, reply, log text or None, paths asked, record afterwards)
OWN_PAGE_CASES = {
    "state-empty": ([], {"ok": {"signed_in": False}}, None, [], None),
    "mint-blank": ([], {"err": "bad-token"}, "mint: bad-token", [], None),
    "mint-refused": ([{"path": "/api/sso/ticket", "status": 401, "json": {"ticket": TICKET}}],
                     {"err": "refused"}, "mint: refused", ["/api/sso/ticket"], None),
    "mint-unavailable": ([{"path": "/api/sso/ticket", "status": 500, "json": {"ticket": TICKET}}],
                         {"err": "unavailable"}, "mint: unavailable", ["/api/sso/ticket"], None),
    "mint-bad-reply": ([{"path": "/api/sso/ticket", "json": {"other": TICKET}}],
                       {"err": "bad-reply"}, "mint: bad-reply", ["/api/sso/ticket"], None),
    "mint-busy": ([TICKET_OK], {"err": "busy"}, "mint: busy", [], None),
    "mint": ([TICKET_OK, {"path": "/api/sso/client-session", "json": session_reply("u-7", REFRESH + "-a")}],
             {"ok": True}, "mint: shared record written", ["/api/sso/ticket", "/api/sso/client-session"],
             RECORD_A),
    "state-full": ([], {"ok": {"signed_in": True}}, None, [], RECORD_A),
    "share-blank": ([], {"err": "bad-ticket"}, "adopt: bad-ticket", [], RECORD_A),
    "share-refused": ([{"path": "/api/sso/client-session", "status": 403, "json": {}}],
                      {"err": "refused"}, "adopt: refused", ["/api/sso/client-session"], RECORD_A),
    "share-invalid-user": ([{"path": "/api/sso/client-session", "json": session_reply("u.8", REFRESH + "-b")}],
                           {"err": "no-vault"}, "adopt: no-vault", ["/api/sso/client-session"], RECORD_A),
    "share": ([{"path": "/api/sso/client-session", "json": session_reply("u-8", REFRESH + "-b")}],
              {"ok": True}, "adopt: shared record written", ["/api/sso/client-session"], RECORD_B),
}

# Steps that must not even make the lock file.
NO_LOCK_STEPS = {"state-empty", "state-full", "mint-blank", "share-blank"}


class OwnPageCommands(SigninShellCase):
    """Mint, share and state from the application's own page, one shell for the whole table."""

    def test_record_commands(self):
        self.standin.page(PANEL_PATH, calls_page(OWN_PAGE_STEPS), host="app.tovra.ir")
        shell = self.start_signin_shell()
        shell.wait_line(PREFIX + "start: own sign-in (no-record)")
        for name, _command, args in OWN_PAGE_STEPS:
            with self.subTest(step=name):
                self.check_step(shell, name, args, *OWN_PAGE_CASES[name])

    def check_step(self, shell, name, args, routes, reply, log, paths, record):
        for route in routes:
            self.standin.route(**route)
        if name == "mint-busy":
            self.hold_lock()
        lines = len(shell.lines())
        seq = self.last_seq()
        mtime = self.dir_mtime()
        before_ms = int(time.time() * 1000)

        value = self.run_step(name)

        self.assertEqual(reply_of(value), reply)
        self.assertEqual([r["path"] for r in self.service_requests(seq)], paths)
        if log is not None:
            shell.wait_line(PREFIX + log, start=lines)
        self.assertEqual(self.signin_lines(shell, lines), [PREFIX + log] if log else [])
        if name == "mint-busy":
            # It waited for the lock about 3 s and left the other holder's file alone.
            self.assertGreater(value["ms"], 2500)
            self.assertLess(value["ms"], 15000)
            with open(self.path("device.lock")) as f:
                self.assertEqual(f.read(), "4242\n")
            os.remove(self.path("device.lock"))
        else:
            self.assertFalse(os.path.exists(self.path("device.lock")))
        if name in NO_LOCK_STEPS:
            self.assertEqual(self.dir_mtime(), mtime)

        stored = stored_record()
        if record is None:
            self.assertIsNone(stored)
            return
        self.assertEqual({key: stored[key] for key in ("v", "user_id", "refresh_token")}, record)
        if name in ("mint", "share"):
            # The compact text with its keys in order, stamped now.
            self.assertEqual(stored_secret(), record_text(record["user_id"], record["refresh_token"],
                                                          stored["updated_at"]))
            self.assertGreaterEqual(stored["updated_at"], before_ms)
            self.check_sent(name, seq, args)

    def hold_lock(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.path("device.lock"), "w") as f:
            f.write("4242\n")

    def check_sent(self, name, seq, args):
        requests = {r["path"]: r for r in self.service_requests(seq)}
        session = requests["/api/sso/client-session"]
        if name == "mint":
            ticket = requests["/api/sso/ticket"]
            self.assertEqual(ticket["headers"]["authorization"], "Bearer " + args["access"])
            self.assertEqual(ticket["headers"]["user-agent"], "TovraDesktop-Signin/0.1.0")
            self.assertEqual(ticket["body"], '{"panel":"dovu-desktop"}')
            self.assertEqual(session["body"], json.dumps({"ticket": TICKET}, separators=(",", ":")))
        else:
            self.assertEqual(session["body"], json.dumps({"ticket": args["ticket"]}, separators=(",", ":")))
            self.assertNotIn("authorization", session["headers"])


FOREIGN_CALLS = [
    ["mint", "tovra_signin_mint", {"access": "access-1"}],
    ["share", "tovra_signin_share", {"ticket": TICKET}],
    ["forget-here", "tovra_signin_forget_here", {}],
    ["state", "tovra_signin_state", {}],
]


def foreign_calls_page(kind, then=""):
    """Runs the four own-page commands one after the other and reports all replies at once."""
    return script_page(f"""
  await go('{kind}');
  const replies = {{}};
  for (const [name, command, args] of {json.dumps(FOREIGN_CALLS)}) replies[name] = await call(command, args);
  await report({{kind: '{kind}', replies: replies}});
{then}
""")


class OtherPagesAndWindows(SigninShellCase):
    """Only the main window on an https page of the panel's host is the own page."""

    def test_other_windows_and_pages_are_answered_no(self):
        main = script_page("""
  await step('open', () => call('tovra_open_window',
      {url: 'https://app.tovra.ir/test/battle', label: 'tovra-battle-1', title: 'battle'}));
  await go('leave');
  location.href = 'https://sub.tovra.ir/test/foreign';
""")
        self.standin.page(PANEL_PATH, main, host="app.tovra.ir")
        self.standin.page("/test/battle", foreign_calls_page("battle", then="""
  await step('battle-forget', () => call('tovra_signin_forget', {}));
"""), host="app.tovra.ir")
        self.standin.page("/test/foreign", foreign_calls_page("foreign", then="""
  location.href = 'http://app.tovra.ir/test/plain';
"""), host="sub.tovra.ir")
        self.standin.page("/test/plain", script_page("""
  await report({kind: 'plain', reply: await call('tovra_signin_mint', {access: 'access-1'})});
"""), host="app.tovra.ir")
        self.standin.route("/api/sso/ticket", json={"ticket": TICKET})
        self.standin.route("/api/sso/client-session", json={"user": {"id": "u-1"}, "token": "", "refreshToken": REFRESH})
        self.standin.route("/api/auth/logout", json={})
        shell = self.start_signin_shell()
        shell.wait_line(PREFIX + "start: own sign-in (no-record)")
        # Stored after start-up, so that no hand-off renews it.
        store_record("u-1", REFRESH)
        self.assertEqual(reply_of(self.run_step("open")), {"ok": None})

        for kind, gates in [("battle", ["battle"]), ("foreign", ["leave", "foreign"])]:
            with self.subTest(page=kind):
                lines = len(shell.lines())
                seq = self.last_seq()
                mtime = self.dir_mtime()
                for gate in gates:
                    self.open_gate(gate)
                report = self.standin.wait_report(lambda b: b["kind"] == kind)
                self.assertEqual({name: reply_of(value) for name, value in report["replies"].items()},
                                 {name: {"err": "no"} for name, _, _ in FOREIGN_CALLS})
                # Stopped before anything happened: no request, no lock, no log line, the record kept.
                self.assertEqual(self.service_requests(seq), [])
                self.assertEqual(self.dir_mtime(), mtime)
                self.assertEqual(self.signin_lines(shell, lines), [])
                self.assertEqual(stored_secret(), record_text("u-1", REFRESH))

        # A plain http page never passes the access check.
        plain = self.standin.wait_report(lambda b: b["kind"] == "plain")
        self.assertEqual(plain["href"], "http://app.tovra.ir/test/plain")
        self.assertEqual(reply_of(plain["reply"]), {"err": "Command tovra_signin_mint not allowed by ACL"})
        self.assertEqual(self.service_requests(), [])
        self.assertEqual(stored_secret(), record_text("u-1", REFRESH))

        # Forget makes no own-page check: from the battle window it signs out everywhere.
        lines = len(shell.lines())
        seq = self.last_seq()
        self.assertEqual(reply_of(self.run_step("battle-forget")), {"ok": True})
        self.assertEqual(self.signin_lines(shell, lines)[:1], [PREFIX + "forget: record removed"])
        [logout] = self.service_requests(seq)
        self.assertEqual(logout["path"], "/api/auth/logout")
        self.assertEqual(json.loads(logout["body"]), {"everywhere": True, "refreshToken": REFRESH})
        self.assertIsNone(stored_secret())
        self.assertFalse(os.path.exists(self.path("device.lock")))
        # Nothing here took that mark as seen, so this shell's own watcher acts on it.
        shell.wait_line(ELSEWHERE, start=lines, timeout=10)


class SwitchOff(SigninShellCase):
    """TOVRA_SHARED_SIGNIN=0: the commands answer without touching the store or the directory."""

    def test_commands_answer_as_switched_off(self):
        start = PANEL_ADDRESS.replace(PANEL_PATH + "?", "/app/materials/off?")
        self.standin.page("/app/materials/off", script_page("""
  await step('calls', async () => ({
    state: await call('tovra_signin_state', {}),
    mint: await call('tovra_signin_mint', {access: 'access-1'}),
    mint_blank: await call('tovra_signin_mint', {access: ' '}),
    share: await call('tovra_signin_share', {ticket: 'x'}),
    forget: await call('tovra_signin_forget', {}),
    battle: await call('tovra_open_window', {url: 'https://app.tovra.ir/test/battle', label: 'tovra-battle-1'}),
  }));
  document.cookie = 'probe=off; max-age=3600; path=/';
  await step('forget-here', () => call('tovra_signin_forget_here', {}));
"""), host="app.tovra.ir")
        self.standin.page("/test/battle", script_page("""
  await report({kind: 'battle', reply: await call('tovra_signin_mint', {access: 'access-1'})});
"""), host="app.tovra.ir")
        self.standin.page(PANEL_PATH, COOKIE_PAGE, host="app.tovra.ir")
        store_record("u-1", REFRESH)
        os.makedirs(self.dir)
        watch = self.watch_dir()
        shell = self.start_signin_shell(start, switch="0")

        calls = self.run_step("calls")
        self.assertEqual({name: reply_of(value) for name, value in calls.items()}, {
            "state": {"ok": {"signed_in": False}},
            "mint": {"ok": False},
            "mint_blank": {"ok": False},
            "share": {"ok": False},
            "forget": {"ok": False},
            "battle": {"ok": None},
        })
        # The own-page check comes before the switch.
        battle = self.standin.wait_report(lambda b: b["kind"] == "battle")
        self.assertEqual(reply_of(battle["reply"]), {"err": "no"})

        seq = self.last_seq()
        check_forget_here_reply(self, self.run_step("forget-here"), False)
        # Still clears the cookies and goes to the built-in panel address.
        landed = self.standin.wait_report(lambda b: b["kind"] == "cookie")
        self.assertEqual(landed["href"], PANEL_ADDRESS)
        self.assertEqual(landed["cookie"], "")
        [load] = self.page_loads(PANEL_PATH, seq)
        self.assertEqual(load["query"], PANEL_QUERY)
        self.assertNotIn("cookie", load["headers"])

        self.assertEqual(self.signin_lines(shell), [PREFIX + "start: off",
                                                    PREFIX + "forget: this app clears its cookies now"])
        self.assertEqual(self.service_requests(), [])
        self.assertEqual(stored_secret(), record_text("u-1", REFRESH))
        # Nothing in the sign-in directory was opened, let alone locked.
        self.assertEqual(watch.shell_events(shell.pid), [])
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()
