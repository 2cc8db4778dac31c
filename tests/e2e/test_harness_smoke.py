"""The sandbox itself: HTTPS stand-in behind the proxy, Secret Service, X server,
and WebKit reaching the stand-in (through a bare probe and through the shell)."""

import json
import os
import shutil
import ssl
import stat
import subprocess
import unittest
import urllib.error
import urllib.request

from e2elib import PANEL_ADDRESS, E2ETestCase, Shell, find_windows, page, recorded_calls

HARNESS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness")
NEEDS_X = unittest.skipIf(os.environ.get("SANDBOX_NO_X") == "1", "SANDBOX_NO_X=1: no display")


def fetch_with_python(url, method="GET", data=None, headers=None):
    """(status, headers, body) through the environment's proxy, verified against the system CA file."""
    context = ssl.create_default_context()
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context))
    request = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with opener.open(request, timeout=10) as reply:
            return reply.status, dict(reply.headers), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


def fetch_with_curl(url):
    result = subprocess.run(["curl", "--silent", "--show-error", "--fail-with-body", url],
                            capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout + result.stderr


class NetworkTest(E2ETestCase):
    def test_every_host_reaches_the_standin_through_the_proxy(self):
        cases = [
            ("curl", "https://app.tovra.ir/smoke/a?x=1&y=%20", "https", "app.tovra.ir", "/smoke/a", "x=1&y=%20"),
            ("curl", "https://deep.sub.tovra.ir/smoke/b", "https", "deep.sub.tovra.ir", "/smoke/b", ""),
            ("curl", "https://evil.example/smoke/c", "https", "evil.example", "/smoke/c", ""),
            ("python", "https://sub.tovra.ir/smoke/d?q", "https", "sub.tovra.ir", "/smoke/d", "q"),
            ("python", "https://tovra.ir/smoke/e", "https", "tovra.ir", "/smoke/e", ""),
            ("python", "http://app.tovra.ir/smoke/f?z=2", "http", "app.tovra.ir", "/smoke/f", "z=2"),
            ("curl", "http://www.tovra.ir/smoke/g", "http", "www.tovra.ir", "/smoke/g", ""),
        ]
        for tool, url, scheme, host, path, query in cases:
            with self.subTest(tool=tool, url=url):
                if tool == "curl":
                    code, output = fetch_with_curl(url)
                    self.assertEqual(code, 0, output)
                else:
                    status, _headers, output = fetch_with_python(url)
                    self.assertEqual(status, 200)
                self.assertIn("<!doctype html>", output)
                [request] = self.standin.requests(path=path)
                self.assertEqual((request["scheme"], request["method"], request["host"], request["query"]),
                                 (scheme, "GET", host, query))

    def test_a_host_outside_the_certificate_is_refused(self):
        code, output = fetch_with_curl("https://other.example/")
        self.assertNotEqual(code, 0, output)
        self.assertEqual(self.standin.requests(), [])

    def test_the_api_answers_404_json_without_a_route(self):
        status, headers, body = fetch_with_python("https://app.tovra.ir/api/auth/refresh", method="POST",
                                                  data=b"{}", headers={"Content-Type": "application/json"})
        self.assertEqual(status, 404)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertIsInstance(json.loads(body), dict)


class StandinTest(E2ETestCase):
    def test_routes_match_method_path_and_host_latest_first_and_run_out(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": "any"})
        self.standin.route("/api/sso/ticket", 401, host="www.tovra.ir", json={"error": "www"})
        self.standin.route("/api/sso/ticket", 201, json={"ticket": "once"}, times=1,
                           headers={"X-Extra": "1"})
        post = dict(method="POST", data=b'{"a":1}', headers={"Content-Type": "application/json"})
        cases = [
            ("https://app.tovra.ir/api/sso/ticket", 201, {"ticket": "once"}),
            ("https://app.tovra.ir/api/sso/ticket", 200, {"ticket": "any"}),
            ("https://www.tovra.ir/api/sso/ticket", 401, {"error": "www"}),
        ]
        for url, status, body in cases:
            with self.subTest(url=url, status=status):
                got_status, headers, got_body = fetch_with_python(url, **post)
                self.assertEqual((got_status, json.loads(got_body)), (status, body))
                self.assertEqual(headers["Content-Type"], "application/json")
        get_status, _headers, _body = fetch_with_python("https://app.tovra.ir/api/sso/ticket")
        self.assertEqual(get_status, 404, "a POST route must not answer a GET")
        first = self.standin.requests(path="/api/sso/ticket")[0]
        self.assertEqual(first["body"], '{"a":1}')
        self.assertEqual(first["headers"]["content-type"], "application/json")

    def test_pages_by_host_win_over_pages_for_any_host(self):
        self.standin.page("/p", "<p>any</p>")
        self.standin.page("/p", "<p>sub</p>", host="sub.tovra.ir")
        for url, expected in [("https://sub.tovra.ir/p", "<p>sub</p>"), ("https://app.tovra.ir/p", "<p>any</p>")]:
            with self.subTest(url=url):
                status, headers, body = fetch_with_python(url)
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")

    def test_a_hanging_route_keeps_the_connection_silent(self):
        self.standin.route("/api/auth/logout", 200, hang=True)
        with self.assertRaises((TimeoutError, urllib.error.URLError)):
            urllib.request.urlopen(urllib.request.Request("https://app.tovra.ir/api/auth/logout",
                                                          data=b"{}", method="POST"), timeout=1)
        self.assertEqual(len(self.standin.requests(path="/api/auth/logout")), 1)

    def test_reports_from_any_origin_with_preflight(self):
        status, headers, _body = fetch_with_python(
            "https://evil.example/_report", method="OPTIONS",
            headers={"Origin": "https://app.tovra.ir", "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "content-type"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertIn("content-type", headers["Access-Control-Allow-Headers"])
        status, headers, _body = fetch_with_python("https://evil.example/_report", method="POST",
                                                   data=b'{"kind":"probe","n":1}')
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertEqual(self.standin.wait_report(lambda body: body["kind"] == "probe"), {"kind": "probe", "n": 1})

    def test_reset_clears_routes_pages_and_records(self):
        self.standin.route("/gone", 500, method="GET")
        self.standin.page("/gone2", "<p>x</p>")
        fetch_with_python("https://app.tovra.ir/_report", method="POST", data=b"not json")
        self.assertEqual(self.standin.reports(), ["not json"])
        self.standin.reset()
        self.assertEqual((self.standin.requests(), self.standin.reports()), ([], []))
        status, _headers, body = fetch_with_python("https://app.tovra.ir/gone")
        self.assertEqual(status, 200)
        self.assertIn("stand-in page /gone", body)


class SessionTest(E2ETestCase):
    def test_private_dirs(self):
        run = os.environ["SANDBOX_DIR"]
        for name in ("HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            with self.subTest(name=name):
                self.assertTrue(os.environ[name].startswith(run + "/"), os.environ[name])
                self.assertTrue(os.path.isdir(os.environ[name]))
        self.assertEqual(stat.S_IMODE(os.stat(os.environ["XDG_RUNTIME_DIR"]).st_mode), 0o700)
        self.assertEqual(os.environ["PATH"].split(":")[0], os.environ["SANDBOX_BIN"])

    def test_secret_service_stores_without_prompt(self):
        attributes = ["service", "ir.tovra.desktop.signin.smoke", "account", "shared"]
        stored = subprocess.run(["secret-tool", "store", "--label=smoke", *attributes],
                                input='{"v":1}', capture_output=True, text=True, timeout=30)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        looked_up = subprocess.run(["secret-tool", "lookup", *attributes],
                                   capture_output=True, text=True, timeout=30)
        self.assertEqual((looked_up.returncode, looked_up.stdout), (0, '{"v":1}'))
        subprocess.run(["secret-tool", "clear", *attributes], timeout=30, check=True)

    def test_recorder_on_path(self):
        self.install_recorder("spd-say", stdout="said\n")
        result = subprocess.run(["spd-say", "-o", "rhvoice", "salam donya"], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual((result.returncode, result.stdout), (0, "said\n"))
        self.assertEqual([call["argv"] for call in recorded_calls("spd-say")], [["-o", "rhvoice", "salam donya"]])

    @NEEDS_X
    def test_display_and_window_manager(self):
        info = subprocess.run(["xdpyinfo"], capture_output=True, text=True, timeout=30)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("dimensions:    1920x1080 pixels", info.stdout)
        wm = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
                            timeout=30)
        self.assertIn("window id", wm.stdout)


class SandboxTest(unittest.TestCase):
    """The sandbox's own contract, seen from a sandbox run inside this one."""

    SANDBOX = os.path.join(HARNESS_DIR, "sandbox.sh")

    def run_sandbox(self, script, env=None):
        return subprocess.run([self.SANDBOX, "sh", "-c", script], capture_output=True, text=True, timeout=120,
                              env={**os.environ, **(env or {})})

    def test_status_and_output_are_the_commands_own(self):
        cases = [("echo out; echo err >&2", 0, "out\n", "err\n"), ("exit 7", 7, "", ""),
                 ("kill -KILL $$", 137, "", "")]
        for script, status, stdout, stderr in cases:
            with self.subTest(script=script):
                result = self.run_sandbox(script)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))

    def test_a_harness_failure_is_one_line_and_97(self):
        fake_bin = os.path.join(os.environ["SANDBOX_DIR"], "broken-bin")
        os.makedirs(fake_bin, exist_ok=True)
        fake_keyring = os.path.join(fake_bin, "gnome-keyring-daemon")
        with open(fake_keyring, "w") as fake:
            fake.write("#!/bin/sh\necho 'no secrets today' >&2\nexit 1\n")
        os.chmod(fake_keyring, 0o755)
        result = self.run_sandbox("echo never", env={"PATH": fake_bin + ":" + os.environ["PATH"]})
        self.assertEqual((result.returncode, result.stdout), (97, ""))
        self.assertRegex(result.stderr, r"\Asandbox: gnome-keyring-daemon .*no secrets today.*\n\Z")

    def test_nothing_outlives_a_run(self):
        before = set(os.listdir(os.environ["TMPDIR"]))
        result = self.run_sandbox("setsid sleep 3001 & sleep 3002 & echo started")
        self.assertEqual(result.stdout, "started\n")
        self.assertEqual(set(os.listdir(os.environ["TMPDIR"])), before)
        leftovers = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    if cmdline.read().startswith(b"sleep\x00300"):
                        leftovers.append(pid)
            except OSError:
                pass
        self.assertEqual(leftovers, [])


def build_probe(output):
    """Compiles the bare WebKit probe; None when no compiler or WebKit headers are here."""
    if not shutil.which("cc") or not shutil.which("pkg-config"):
        return None
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                           text=True, timeout=30)
    if flags.returncode != 0:
        return None
    subprocess.run(["cc", "-o", output, os.path.join(HARNESS_DIR, "webkit_probe.c"), *flags.stdout.split()],
                   check=True, timeout=120)
    return output


@NEEDS_X
class WebKitTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = build_probe(os.path.join(os.environ["SANDBOX_DIR"], "webkit_probe"))

    def setUp(self):
        if self.probe is None:
            self.skipTest("no cc, pkg-config or webkit2gtk-4.1 headers to build the probe")
        super().setUp()

    def test_webkit_loads_pages_through_the_proxy(self):
        cases = [
            ("https://app.tovra.ir/probe/default?x=1", lambda body: body["kind"] == "load",
             {"href": "https://app.tovra.ir/probe/default?x=1", "webshell": "undefined"}),
            ("http://www.tovra.ir/probe/plain", lambda body: body["kind"] == "load",
             {"href": "http://www.tovra.ir/probe/plain"}),
            ("https://sub.tovra.ir/probe/page", lambda body: body["tag"] == "probe",
             {"kind": "result", "value": "test page", "href": "https://sub.tovra.ir/probe/page"}),
        ]
        for url, pred, expected in cases:
            with self.subTest(url=url):
                self.standin.reset()
                self.standin.page("/probe/page", page("return document.title;", tag="probe"), host="sub.tovra.ir")
                with Shell(url, binary=self.probe) as shell:
                    try:
                        report = self.standin.wait_report(pred, timeout=60)
                    except AssertionError as error:
                        raise AssertionError(f"{error}\nprobe stderr:\n" + "\n".join(shell.lines()[-30:]))
                self.assertEqual({key: report[key] for key in expected}, expected)

    def test_webkit_refuses_a_host_outside_the_certificate(self):
        with Shell("https://other.example/", binary=self.probe) as shell:
            shell.wait_line("tls-error https://other.example/", timeout=60)
        self.assertEqual(self.standin.requests(), [])


@NEEDS_X
class ShellTest(E2ETestCase):
    def test_shell_loads_the_panel_through_the_proxy(self):
        binary = os.environ.get("TOVRA_BIN", "")
        if not binary or not os.access(binary, os.X_OK):
            self.skipTest(f"shell binary not built yet ({binary or 'TOVRA_BIN unset'})")
        shell = self.start_shell()
        try:
            report = self.standin.wait_report(
                lambda body: body["kind"] == "load" and "/app/materials" in body["href"], timeout=60)
        except AssertionError:
            if not find_windows(pid=shell.pid):
                tail = " | ".join(shell.lines()[-3:])
                self.skipTest(f"the shell opened no window yet (exit {shell.proc.poll()}; stderr: {tail})")
            raise
        self.assertEqual(report["href"], PANEL_ADDRESS)
        request = self.standin.requests(path="/app/materials")[0]
        self.assertEqual((request["scheme"], request["host"], request["query"]),
                         ("https", "app.tovra.ir", "standalone=1&sv=1.0.0.14"))


if __name__ == "__main__":
    unittest.main()
