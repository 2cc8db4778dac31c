"""Helpers for the end-to-end tests; they run inside tests/harness/sandbox.sh.

Standin     the service stand-in: script routes and pages, read what it received.
Shell       the shell under test as a child process, its output read line by line.
X helpers   find_windows, wait_window, window_geometry, wm_state, motif_hints,
            has_decorations, activate, active_window, is_mapped, window_title,
            wm_class_of.
page(js)    HTML that runs an async JavaScript body on load and reports the outcome.
E2ETestCase a TestCase that resets the stand-in and stops every shell it started.
Inspector   WebKit's remote inspector of one shell: the pages it shows and JavaScript
            evaluated in them, seen from outside.
Recorders   install_recorder, recorded_calls, remove_recorder: stand-ins of desktop
            programs in $SANDBOX_BIN; machine_tool, use_machine_tool: the machine's own
            copy of a program the sandbox hides (spd-say).

A page that calls a command and reports the reply:

    class TtsTest(E2ETestCase):
        def test_available(self):
            self.install_recorder("spd-say")
            self.standin.page("/app/materials", page('''
                try {
                  return {ok: await window.__WEBSHELL__.core.invoke("tts_available", {})};
                } catch (e) {
                  return {err: String(e)};
                }
            ''', tag="tts"))
            self.start_shell()
            report = self.standin.wait_report(lambda body: body["tag"] == "tts")
            self.assertEqual(report["kind"], "result")
            self.assertEqual(report["value"], {"ok": True})

`invoke_page(name, args)` builds exactly that page. The page's body runs as an
async function after the load event: what it returns is reported as
{"kind": "result", "tag", "href", "value"}; an exception it lets escape as
{"kind": "error", "tag", "href", "message"}.

E2E_ECHO=1 in the environment copies every line of every shell to stderr as it comes.
"""

import base64
import html
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

DEFAULT_TIMEOUT = 20
PANEL_ADDRESS = "https://app.tovra.ir/app/materials?standalone=1&sv=1.0.0.14"

_MISSING = object()

# A Python launcher (pyenv) may have put its own dir before the sandbox's
# recording tools; they must come first for the tests and every child.
if os.environ.get("SANDBOX_BIN"):
    _path = [entry for entry in os.environ.get("PATH", "").split(":") if entry != os.environ["SANDBOX_BIN"]]
    os.environ["PATH"] = ":".join([os.environ["SANDBOX_BIN"], *_path])

# The control API is on loopback: never through the sandbox's proxy.
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _poll(fetch, pred, timeout, what):
    """First item of fetch() for which pred holds, polling until timeout."""
    deadline = time.monotonic() + timeout
    while True:
        items = fetch()
        for item in items:
            if _holds(pred, item):
                return item
        if time.monotonic() > deadline:
            seen = json.dumps(items, ensure_ascii=False)[-4000:]
            raise AssertionError(f"no {what} matched within {timeout}s; seen: {seen}")
        time.sleep(0.05)


def _holds(pred, value):
    # A predicate written for the usual shape simply does not match another one.
    try:
        return bool(pred(value))
    except (KeyError, TypeError, AttributeError, IndexError):
        return False


class Standin:
    """Client of the stand-in's control API (STANDIN_CONTROL)."""

    def __init__(self, control=None):
        self.control = (control or os.environ["STANDIN_CONTROL"]).rstrip("/")

    def _call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with _DIRECT.open(request, timeout=10) as reply:
                return json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            raise AssertionError(f"stand-in refused {path}: {error.read().decode(errors='replace')}")

    def route(self, path, status=200, *, method="POST", host=None, body=None, json=_MISSING,
              headers=None, delay_ms=None, hang=False, times=None, pad_bytes=None):
        """Script an answer for method + path (+ host); the latest route wins.
        pad_bytes: that many blanks follow the body."""
        fields = {"method": method, "path": path, "status": status, "hang": hang}
        optional = {"host": host, "body": body, "headers": headers, "delay_ms": delay_ms, "times": times,
                    "pad_bytes": pad_bytes}
        fields.update({key: value for key, value in optional.items() if value is not None})
        if json is not _MISSING:
            fields["json"] = json
        self._call("POST", "/route", fields)

    def page(self, path, html, host=None):
        """Serve html for GET path (on host only, when given)."""
        fields = {"path": path, "html": html}
        if host is not None:
            fields["host"] = host
        self._call("POST", "/page", fields)

    def requests(self, path=None, host=None, method=None):
        """Recorded requests, oldest first, optionally filtered."""
        items = self._call("GET", "/requests")
        return [item for item in items
                if (path is None or item["path"] == path)
                and (host is None or item["host"] == host)
                and (method is None or item["method"] == method)]

    def report_records(self):
        """Every report as recorded: {seq, time, host, body}, oldest first."""
        return self._call("GET", "/reports")

    def reports(self, kind=None):
        """Bodies of the reports received, oldest first; kind filters on body["kind"]."""
        bodies = [item["body"] for item in self.report_records()]
        if kind is None:
            return bodies
        return [body for body in bodies if isinstance(body, dict) and body.get("kind") == kind]

    def wait_report(self, pred, timeout=DEFAULT_TIMEOUT):
        """The first report body for which pred(body) is true."""
        return _poll(self.reports, pred, timeout, "report")

    def wait_request(self, pred, timeout=DEFAULT_TIMEOUT):
        """The first recorded request for which pred(request) is true."""
        return _poll(self.requests, pred, timeout, "request")

    def reset(self):
        self._call("POST", "/reset", {})


def _js(value):
    """A JSON value written into an inline script, safe against a closing tag in it."""
    return json.dumps(value).replace("</", "<\\/")


def page(js, tag=None):
    """HTML whose load runs `js` as the body of an async function and reports the outcome."""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title></head><body>
<script>
window.addEventListener('load', async function () {{
  const tag = {_js(tag)};
  let report;
  try {{
    const value = await (async function () {{
{js}
    }})();
    report = {{kind: 'result', tag: tag, href: location.href, value: value === undefined ? null : value}};
  }} catch (e) {{
    report = {{kind: 'error', tag: tag, href: location.href, message: String(e && e.message || e)}};
  }}
  await fetch('/_report', {{method: 'POST', headers: {{'content-type': 'application/json'}},
                           body: JSON.stringify(report)}});
}});
</script>
</body></html>
"""


# Page helpers most suites share: call() answers {ok: value} or {err: text}
# instead of throwing; report() posts a body to the stand-in.
CALL_JS = """
async function call(name, args) {
  try { return {ok: await window.__WEBSHELL__.core.invoke(name, args)}; }
  catch (e) { return {err: typeof e === 'string' ? e : String(e)}; }
}
function report(body) {
  return fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                            body: JSON.stringify(body)});
}
"""


def script_page(js, tag, extra_html="", then_js="", call_js=None):
    """A page that runs `js` (after `call_js`, CALL_JS by default) as an async body once loaded, reports
    {kind: 'result', tag, href, value} (an escaping exception as value {thrown: text}), then
    runs `then_js`. `extra_html` goes into the body before the script."""
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{tag}</title></head><body>
{extra_html}
<script>
{CALL_JS if call_js is None else call_js}
window.addEventListener('load', async function () {{
  let value;
  try {{ value = await (async function () {{ {js} }})(); }}
  catch (e) {{ value = {{thrown: String(e && e.message || e)}}; }}
  await report({{kind: 'result', tag: {_js(tag)}, href: location.href,
                value: value === undefined ? null : value}});
  {then_js}
}});
</script>
</body></html>
"""


def proc_status_kib(pid, field):
    """A kB field of /proc/PID/status, e.g. VmRSS or VmHWM."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def invoke_page(name, args=None, tag=None):
    """A page that invokes one command and reports {ok: reply} or {err: text} as its value."""
    return page(f"""
      try {{
        return {{ok: await window.__WEBSHELL__.core.invoke({_js(name)}, {_js(args or {})})}};
      }} catch (e) {{
        return {{err: typeof e === 'string' ? e : String(e)}};
      }}
""", tag=tag if tag is not None else name)


class Shell:
    """The shell binary ($TOVRA_BIN) in its own process group, output captured line by line.

    Its environment is the sandbox's plus TOVRA_SHARED_SIGNIN=0, then `env`
    (a value of None removes a variable).
    """

    def __init__(self, *args, env=None, binary=None):
        binary = binary or os.environ["TOVRA_BIN"]
        full_env = dict(os.environ)
        full_env["TOVRA_SHARED_SIGNIN"] = "0"
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        self.args = [binary, *args]
        self._lines = {"stdout": [], "stderr": []}
        self._closed = {"stdout": False, "stderr": False}
        self._changed = threading.Condition()
        self.proc = subprocess.Popen(self.args, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self._readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                         for name, stream in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, name, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            if os.environ.get("E2E_ECHO"):
                print(f"[shell {name}] {line}", file=sys.stderr)
            with self._changed:
                self._lines[name].append(line)
                self._changed.notify_all()
        with self._changed:
            self._closed[name] = True
            self._changed.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def lines(self, stream="stderr"):
        with self._changed:
            return list(self._lines[stream])

    def wait_line(self, pattern, timeout=DEFAULT_TIMEOUT, stream="stderr", start=0):
        """The first line (from index `start`) containing `pattern`, or matching it when it is a
        compiled regex; fails when the time is up or the stream ended without one."""
        if isinstance(pattern, re.Pattern):
            matches = lambda line: pattern.search(line) is not None
        else:
            matches = lambda line: pattern in line
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[stream][start:]:
                    if matches(line):
                        return line
                left = deadline - time.monotonic()
                if self._closed[stream] or left <= 0:
                    why = "stream ended" if self._closed[stream] else f"{timeout}s passed"
                    raise AssertionError(
                        f"no {stream} line with {pattern!r} ({why}); {stream}:\n"
                        + "\n".join(self._lines[stream][-50:]))
                self._changed.wait(left)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Exit status, once the process ended (negative: killed by that signal)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"shell still running after {timeout}s")
        # A child that inherited the pipes (a second copy of the shell) keeps
        # them open; do not wait for it, only for what is already written.
        for reader in self._readers:
            reader.join(1)
        return status

    def terminate(self, timeout=5):
        """SIGTERM to the process group; SIGKILL if it is still there after timeout."""
        self._signal_group(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._signal_group(signal.SIGKILL)
            self.proc.wait()

    def close(self):
        """Ends the process and everything it started in its group, whatever state it is in."""
        if self.proc.poll() is None:
            self.terminate()
        self._signal_group(signal.SIGKILL)
        for reader in self._readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def _signal_group(self, signum):
        try:
            os.killpg(self.proc.pid, signum)
        except (ProcessLookupError, PermissionError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# --- X helpers (xdotool, xprop, xwininfo on $DISPLAY) ----------------------

def _run(*command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout


def find_windows(title=None, wm_class=None, pid=None, visible_only=True):
    """Ids of the windows whose title (exactly), WM_CLASS (class or instance, exactly)
    or _NET_WM_PID match."""
    command = ["xdotool", "search"]
    if visible_only:
        command.append("--onlyvisible")
    # The flags say what the one pattern at the end is matched against.
    if title is not None:
        command += ["--name", f"^{re.escape(title)}$"]
    elif wm_class is not None:
        command += ["--class", "--classname", f"^{re.escape(wm_class)}$"]
    elif pid is not None:
        command += ["--pid", str(pid)]
    else:
        raise ValueError("give a title, a WM_CLASS or a pid")
    _code, out = _run(*command)
    ids = [int(line) for line in out.split()]
    # xdotool matches regular expressions without regard to case; keep exact matches.
    if title is not None:
        return [wid for wid in ids if window_title(wid) == title]
    if wm_class is not None:
        return [wid for wid in ids if wm_class in (wm_class_of(wid) or ())]
    return ids


def wait_window(title=None, wm_class=None, pid=None, timeout=DEFAULT_TIMEOUT):
    """The first matching visible window, once there is one."""
    deadline = time.monotonic() + timeout
    while True:
        ids = find_windows(title=title, wm_class=wm_class, pid=pid)
        if ids:
            return ids[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"no window title={title!r} class={wm_class!r} pid={pid} in {timeout}s")
        time.sleep(0.1)


def window_geometry(wid):
    """{'x', 'y', 'width', 'height'} of the client area, in root coordinates.

    xwininfo's absolute position: xdotool adds the frame's offset once more for a
    window that the window manager has reparented."""
    code, out = _run("xwininfo", "-id", str(wid))
    if code != 0:
        raise AssertionError(f"no geometry for window {wid}")
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
            "width": int(values["Width"]), "height": int(values["Height"])}


def _xprop(wid, prop):
    code, out = _run("xprop", "-id", str(wid), prop)
    if code != 0 or "not found" in out or "no such atom" in out or "=" not in out:
        return None
    return out.split("=", 1)[1].strip()


def wm_state(wid):
    """The atoms of _NET_WM_STATE, e.g. {'_NET_WM_STATE_FULLSCREEN'}."""
    value = _xprop(wid, "_NET_WM_STATE")
    return {atom.strip() for atom in value.split(",") if atom.strip()} if value else set()


def motif_hints(wid):
    """_MOTIF_WM_HINTS as a list of ints (flags, functions, decorations, ...), or None."""
    value = _xprop(wid, "_MOTIF_WM_HINTS")
    return [int(item.strip(), 0) for item in value.split(",")] if value else None


def has_decorations(wid):
    """False only when the Motif hints ask for no decorations."""
    hints = motif_hints(wid)
    decorations_flag = 1 << 1
    if not hints or len(hints) < 3 or not hints[0] & decorations_flag:
        return True
    return hints[2] != 0


def window_title(wid):
    _code, out = _run("xdotool", "getwindowname", str(wid))
    return out.rstrip("\n")


def wm_class_of(wid):
    """(instance, class) of WM_CLASS, or None."""
    value = _xprop(wid, "WM_CLASS")
    if not value:
        return None
    names = re.findall(r'"([^"]*)"', value)
    return tuple(names[:2]) if len(names) >= 2 else None


def activate(wid):
    """Asks the window manager to focus the window and waits until it has."""
    code, _out = _run("xdotool", "windowactivate", "--sync", str(wid))
    if code != 0:
        raise AssertionError(f"cannot activate window {wid}")


def active_window():
    code, out = _run("xdotool", "getactivewindow")
    return int(out) if code == 0 and out.strip() else None


def is_mapped(wid):
    code, out = _run("xwininfo", "-id", str(wid))
    return code == 0 and "Map State: IsViewable" in out


# --- WebKit's remote inspector -------------------------------------------------

class Inspector:
    """WebKit's remote inspector of one shell: give the shell `inspector.env`.

    WEBKIT_INSPECTOR_HTTP_SERVER makes the engine serve a list of its pages and a
    WebSocket to each; the test sees what a web view shows without anything in the
    shell itself. Each sandbox has its own loopback, so a fixed port is free."""

    def __init__(self, port=9222):
        self.port = port
        self.env = {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"}

    def pages(self):
        """[{'title', 'url', 'socket'}] of the inspectable pages, [] while the server is not up."""
        try:
            with _DIRECT.open(f"http://127.0.0.1:{self.port}/", timeout=5) as reply:
                listing = reply.read().decode("utf-8", "replace")
        except OSError:
            return []
        rows = re.findall(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>'
                          r'.*?(/socket/[0-9]+/[0-9]+/[A-Za-z]+)', listing)
        return [{"title": html.unescape(title), "url": html.unescape(url), "socket": path}
                for title, url, path in rows]

    def wait_page(self, pred, timeout=DEFAULT_TIMEOUT):
        """The first listed page for which pred(page) holds."""
        return _poll(self.pages, pred, timeout, "inspectable page")

    def evaluate(self, page, expression):
        """The JSON value of `expression`, evaluated in the page's main world."""
        with _WebSocket(self.port, page["socket"]) as ws:
            created = ws.receive()
            target = created["params"]["targetInfo"]["targetId"]
            inner = {"id": 1, "method": "Runtime.evaluate",
                     "params": {"expression": expression, "returnByValue": True}}
            ws.send({"id": 1, "method": "Target.sendMessageToTarget",
                     "params": {"targetId": target, "message": json.dumps(inner)}})
            while True:
                message = ws.receive()
                if message.get("method") != "Target.dispatchMessageFromTarget":
                    continue
                answer = json.loads(message["params"]["message"])
                if answer.get("id") != 1:
                    continue
                if "error" in answer or answer["result"].get("wasThrown"):
                    raise AssertionError(f"evaluation of {expression!r} failed: {answer}")
                return answer["result"]["result"].get("value")


class _WebSocket:
    """Just enough of a WebSocket client for the inspector: text frames, no fragments."""

    def __init__(self, port, path, timeout=DEFAULT_TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self._exactly(1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"the inspector refused the WebSocket: {head!r}")

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise AssertionError("the inspector closed the WebSocket")
            data += chunk
        return data

    def send(self, value):
        data = json.dumps(value).encode()
        # The shortest length field: the engine refuses any other.
        if len(data) < 126:
            head = struct.pack(">BB", 0x81, 0x80 | len(data))
        elif len(data) < 1 << 16:
            head = struct.pack(">BBH", 0x81, 0x80 | 126, len(data))
        else:
            head = struct.pack(">BBQ", 0x81, 0x80 | 127, len(data))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(byte ^ mask[i % 4] for i, byte in enumerate(data)))

    def receive(self):
        first, second = self._exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._exactly(8))[0]
        payload = self._exactly(length)
        if first & 0x0F != 0x1:
            raise AssertionError(f"unexpected WebSocket frame {first:#x}: {payload!r}")
        return json.loads(payload)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        return False


# --- recording tools in $SANDBOX_BIN ----------------------------------------

_RECORDER = """#!{python}
import json, os, sys, time
with open({log!r}, "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:], "time": time.time()}}) + "\\n")
sys.stdout.write({stdout!r})
sys.exit({exit_code})
"""


def _records_path(name):
    return os.path.join(os.environ["SANDBOX_DIR"], "records", name + ".jsonl")


def install_recorder(name, exit_code=0, stdout=""):
    """Puts a program `name` first on PATH that records its arguments and exits."""
    os.makedirs(os.path.dirname(_records_path(name)), exist_ok=True)
    path = os.path.join(os.environ["SANDBOX_BIN"], name)
    with open(path, "w") as script:
        script.write(_RECORDER.format(python=sys.executable, log=_records_path(name),
                                      stdout=stdout, exit_code=exit_code))
    os.chmod(path, 0o755)
    return path


def remove_recorder(name):
    for path in (os.path.join(os.environ["SANDBOX_BIN"], name), _records_path(name)):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def machine_tool(name):
    """The machine's own copy of a program that the sandbox hides from the search path
    (SANDBOX_DIR/machine/NAME), or None when the machine has none."""
    path = os.path.join(os.environ["SANDBOX_DIR"], "machine", name)
    return path if os.access(path, os.X_OK) else None


def recorded_calls(name):
    """[{'argv': [...], 'time': float}] of every run of the recorder, oldest first."""
    try:
        with open(_records_path(name)) as log:
            return [json.loads(line) for line in log if line.strip()]
    except FileNotFoundError:
        return []


# --- the base test case -------------------------------------------------------

class E2ETestCase(unittest.TestCase):
    """Resets the stand-in before each test; stops its shells and recorders after it."""

    def setUp(self):
        super().setUp()
        self.standin = Standin()
        self.standin.reset()
        self._shells = []
        # Also a cleanup, so shells stop even when a subclass's tearDown skips ours.
        self.addCleanup(self._stop_shells)

    def tearDown(self):
        self._stop_shells()
        super().tearDown()

    def start_shell(self, *args, env=None):
        shell = Shell(*args, env=env)
        self._shells.append(shell)
        return shell

    def install_recorder(self, name, exit_code=0, stdout=""):
        path = install_recorder(name, exit_code=exit_code, stdout=stdout)
        self.addCleanup(remove_recorder, name)
        return path

    def use_machine_tool(self, name):
        """Puts the machine's own `name` first on PATH; skips the test on a machine without one."""
        source = machine_tool(name)
        if source is None:
            self.skipTest(f"this machine has no {name}")
        os.symlink(source, os.path.join(os.environ["SANDBOX_BIN"], name))
        self.addCleanup(remove_recorder, name)

    def _stop_shells(self):
        while self._shells:
            self._shells.pop().close()
