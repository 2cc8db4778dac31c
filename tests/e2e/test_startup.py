"""Start-up end to end: the main window, its title, size and minimum size, the
start values injected into its page, the first command-line argument, the two
WebKit variables, and the arguments that end the program without a window.

The stand-in's default page reports what it saw on load (address, start
values, inner size); the X server tells the window's title, geometry and icon.
"""

import os
import re
import subprocess
import time
import unittest
from urllib.parse import urlsplit

from e2elib import (PANEL_ADDRESS, E2ETestCase, Inspector, find_windows, wait_window, window_geometry)

PERSIAN_NAME = "\u062f\u0627\u0646\u0634\u0650 \u0645\u0648\u0627\u062f"
NO_LOCALE = {"LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None, "LANG": None}
WEBKIT_VARIABLES = ("WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE")
SCREEN = (1920, 1080)
LOCAL_PAGE = "webshell://localhost/index.html"


def net_wm_name(wid):
    """The window's UTF-8 title (_NET_WM_NAME)."""
    out = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_NAME"], capture_output=True, text=True,
                         timeout=30).stdout
    match = re.search(r'= "(.*)"$', out.strip())
    return match.group(1) if match else None


def net_wm_icon(wid):
    """The cardinals of _NET_WM_ICON: width, height, then one ARGB value a pixel."""
    out = subprocess.run(["xprop", "-id", str(wid), "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, timeout=30).stdout
    if "=" not in out:
        return []
    return [int(item) for item in out.split("=", 1)[1].replace("\n", " ").split(",") if item.strip()]


def descendants(pid):
    """Pids of every process below `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as handle:
                    parents[int(entry)] = int(handle.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [child for child, ppid in parents.items() if ppid == parent]
        found += children
        frontier += children
    return found


def web_process_environment(shell_pid, timeout=20):
    """The environment of the shell's web process, which it inherits from the shell."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in descendants(shell_pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as handle:
                    program = handle.read().split(b"\0")[0]
                if not program.endswith(b"/WebKitWebProcess"):
                    continue
                with open(f"/proc/{pid}/environ", "rb") as handle:
                    pairs = [item.split(b"=", 1) for item in handle.read().split(b"\0") if b"=" in item]
                return {key.decode(): value.decode() for key, value in pairs}
            except OSError:
                continue
        time.sleep(0.1)
    raise AssertionError("the shell started no web process")


class MainWindowTest(E2ETestCase):

    def test_main_window_on_the_built_in_address(self):
        shell = self.start_shell(env=dict(NO_LOCALE))
        load = self.standin.wait_report(lambda b: b["kind"] == "load", timeout=40)
        self.assertEqual(load["href"], PANEL_ADDRESS)
        self.assertEqual((load["vx_panel_url"], load["vx_boot_lang"]), (PANEL_ADDRESS, ""))
        self.assertEqual((load["inner_width"], load["inner_height"]), (1280, 800))
        [request] = self.standin.requests(path="/app/materials", method="GET")
        self.assertEqual((request["scheme"], request["host"], request["query"]),
                         ("https", "app.tovra.ir", "standalone=1&sv=1.0.0.14"))
        shell.wait_line("[tovra-signin] start: off")

        window = wait_window(pid=shell.pid)
        self.assertEqual(net_wm_name(window), "Material Science")
        geometry = window_geometry(window)
        self.assertEqual((geometry["width"], geometry["height"]), (1280, 800))
        # Opened in the middle of the screen (the frame makes it a little uneven).
        centre = (geometry["x"] + geometry["width"] / 2, geometry["y"] + geometry["height"] / 2)
        self.assertLess(abs(centre[0] - SCREEN[0] / 2), 40, geometry)
        self.assertLess(abs(centre[1] - SCREEN[1] / 2), 60, geometry)

        # The built-in 32 x 32 icon: 952 opaque and 12 transparent pixels.
        icon = net_wm_icon(window)
        self.assertEqual(icon[:2], [32, 32])
        alphas = [pixel >> 24 for pixel in icon[2:2 + 32 * 32]]
        self.assertEqual((len(alphas), alphas.count(255), alphas.count(0)), (1024, 952, 12))

        environment = web_process_environment(shell.pid)
        self.assertEqual([environment.get(name) for name in WEBKIT_VARIABLES], ["1", "1"])

        subprocess.run(["xdotool", "windowsize", str(window), "100", "100"], check=True, timeout=30)
        deadline = time.monotonic() + 5
        while window_geometry(window)["width"] == 1280 and time.monotonic() < deadline:
            time.sleep(0.05)
        geometry = window_geometry(window)
        self.assertEqual((geometry["width"], geometry["height"]), (480, 360))

    def test_locale_gives_title_and_boot_language(self):
        cases = [
            ({"LANG": "fa_IR.UTF-8"}, PERSIAN_NAME, "fa"),
            ({"LC_ALL": "en_US.UTF-8", "LANG": "fa_IR.UTF-8"}, "Material Science", "en"),
            # Three letters: Persian for the title, no two-letter boot language.
            ({"LANG": "fas_IR"}, PERSIAN_NAME, ""),
            # The C locale decides the title; the boot language skips it.
            ({"LC_MESSAGES": "C", "LANG": "fa_IR.UTF-8"}, "Material Science", "fa"),
            ({"LANGUAGE": "en:fa", "LANG": "fa_IR.UTF-8"}, "Material Science", "fa"),
        ]
        for variables, title, boot_lang in cases:
            with self.subTest(**variables):
                self.standin.reset()
                shell = self.start_shell(env={**NO_LOCALE, **variables})
                load = self.standin.wait_report(lambda b: b["kind"] == "load", timeout=40)
                self.assertEqual(load["vx_boot_lang"], boot_lang)
                window = wait_window(pid=shell.pid)
                self.assertEqual(net_wm_name(window), title)
                shell.close()


class FirstArgumentTest(E2ETestCase):

    def test_first_argument(self):
        typed = "https://APP.tovra.ir/app/materials/x?y=1"
        cases = [
            ((typed,), typed, ("/app/materials/x", "y=1")),
            (("https://app.tovra.ir:443/app/materials/y#z",), "https://app.tovra.ir:443/app/materials/y#z",
             ("/app/materials/y", "")),
            (("http://app.tovra.ir/app/materials/x",), None, None),
            (("https://evil.example/app/materials/x",), None, None),
            (("https://www.tovra.ir/app/materials/x",), None, None),
            (("not an address",), None, None),
            (("--tovra-signout=yes",), None, None),
            # Only the first argument is read, even when it is refused.
            (("not an address", "https://app.tovra.ir/app/materials/second"), None, None),
        ]
        builtin = (urlsplit(PANEL_ADDRESS).path, urlsplit(PANEL_ADDRESS).query)
        for args, start, request in cases:
            with self.subTest(args=args):
                self.standin.reset()
                shell = self.start_shell(*args)
                load = self.standin.wait_report(lambda b: b["kind"] == "load", timeout=40)
                self.assertEqual(load["vx_panel_url"], start or PANEL_ADDRESS)
                path, query = request or builtin
                [seen] = [r for r in self.standin.requests(method="GET") if r["path"] != "/favicon.ico"]
                self.assertEqual((seen["scheme"], seen["host"], seen["path"], seen["query"]),
                                 ("https", "app.tovra.ir", path, query))
                shell.close()

    def test_capital_scheme_is_taken_but_opens_the_local_page(self):
        # The argument passes (its parsed scheme is https), but the window
        # opens an outside address only when the text begins with "http" in
        # these very letters; otherwise it shows the built-in local page.
        inspector = Inspector()
        shell = self.start_shell("HTTPS://app.tovra.ir/app/materials/x", env={**NO_LOCALE, **inspector.env})
        window = wait_window(pid=shell.pid)
        self.assertEqual(net_wm_name(window), "Material Science")
        shown = inspector.wait_page(lambda p: p["url"] == LOCAL_PAGE, timeout=40)
        self.assertEqual(len(inspector.pages()), 1)
        # Loaded, and the local page's empty document, not an error page.
        state = inspector.evaluate(shown, "[location.href, document.readyState, document.title,"
                                          " document.body.childNodes.length, document.body.textContent.trim()]")
        self.assertEqual(state[:3], [LOCAL_PAGE, "complete", ""])
        self.assertLessEqual(state[3], 1)  # at most the line break after <body>
        self.assertEqual(state[4], "")
        self.assertEqual(self.standin.requests(), [])
        self.assertIsNone(shell.proc.poll())


class WebKitVariablesTest(E2ETestCase):

    def test_a_set_variable_keeps_its_value(self):
        cases = [
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": "", "WEBKIT_DISABLE_COMPOSITING_MODE": None}, ["", "1"]),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": None, "WEBKIT_DISABLE_COMPOSITING_MODE": "0"}, ["1", "0"]),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": "yes", "WEBKIT_DISABLE_COMPOSITING_MODE": ""}, ["yes", ""]),
        ]
        for variables, expected in cases:
            with self.subTest(**variables):
                shell = self.start_shell(env=variables)
                environment = web_process_environment(shell.pid)
                self.assertEqual([environment.get(name) for name in WEBKIT_VARIABLES], expected)
                shell.close()


class NoWindowTest(E2ETestCase):

    def assert_no_window(self, shell):
        self.assertEqual([r for r in self.standin.requests(method="GET")], [])
        self.assertEqual(find_windows(pid=shell.pid), [])

    def test_an_argument_that_is_not_utf8_ends_the_program(self):
        for args in [(b"\xff\xfe",), (b"https://app.tovra.ir/app/materials/\xe9",),
                     ("https://app.tovra.ir/app/materials", b"\xc3"),
                     ("--tovra-signin-state", b"\xff")]:
            with self.subTest(args=args):
                self.standin.reset()
                shell = self.start_shell(*args)
                status = shell.wait(timeout=30)
                self.assertNotEqual(status, 0)
                self.assertTrue(any(line.strip() for line in shell.lines("stderr")), "no message on stderr")
                # Stopped before a mode was chosen.
                self.assertEqual(shell.lines("stdout"), [])
                self.assert_no_window(shell)

    def test_sign_in_modes_open_no_window(self):
        for option in ["--tovra-signin-state", "--tovra-signout"]:
            with self.subTest(option=option):
                self.standin.reset()
                shell = self.start_shell(option)
                status = shell.wait(timeout=60)
                self.assertIn(status, (0, 2))
                [line] = shell.lines("stdout")
                self.assertTrue(line.startswith("shared sign-in: "), line)
                self.assert_no_window(shell)


if __name__ == "__main__":
    unittest.main()
