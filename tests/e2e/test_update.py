"""Installer updates in the real shell: the panel page hands over an installer
in base64 pieces, sees a progress event after each, and has it started; the
shell then exits on its own.

Each test gives the shell a temporary directory of its own (TMPDIR), so the
download folder starts in the state the test sets up.
"""

import base64
import json
import math
import os
import time
import unittest

from e2elib import CALL_JS, E2ETestCase, page, recorded_calls

PANEL_PATH = "/app/materials"
NOT_OWN_PAGE = "update: not the application's own page"


def percent(received, total):
    if total == 0:
        return -1
    return min(100, math.floor(received / total * 100 + 0.5))


def pieces_of(data, sizes):
    """base64 of consecutive slices of data, one text per piece."""
    out, start = [], 0
    for size in sizes:
        out.append(base64.b64encode(data[start:start + size]).decode())
        start += size
    assert start == len(data)
    return out


def handover_page(filename, total, pieces, install=True):
    """Begin, every piece, wait for one progress event per piece, report; then install."""
    return page(CALL_JS + f"""
      const events = [];
      window.__WEBSHELL__.event.listen('tovra://update-progress', e => events.push(e.payload));
      const begin = await call('tovra_update_begin', {json.dumps({"filename": filename, "total": total})});
      const chunks = [];
      for (const data of {json.dumps(pieces)}) chunks.push(await call('tovra_update_chunk', {{data}}));
      for (let i = 0; i < 200 && events.length < chunks.length; i++) await new Promise(d => setTimeout(d, 50));
      await report({{kind: 'handed-over', begin, chunks, events}});
      if (!{json.dumps(install)}) return null;
      return await call('tovra_update_install', {{}});
""", tag="install")


class UpdateTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(os.environ["SANDBOX_DIR"], f"tmp-{self._testMethodName}")
        os.makedirs(self.tmp)
        self.folder = os.path.join(self.tmp, "tovra-update")

    def start(self, **env):
        return self.start_shell(env={"TMPDIR": self.tmp, **env})

    def handed_over(self):
        return self.standin.wait_report(lambda body: body["kind"] == "handed-over", timeout=40)

    def assert_progress(self, report, sizes, total):
        received, expected = 0, []
        for size in sizes:
            received += size
            expected.append({"received": received, "total": total, "percent": percent(received, total)})
        self.assertEqual(report["chunks"], [{"ok": item["received"]} for item in expected])
        self.assertEqual(report["events"], expected)
        # The payload keeps its key order on the way to the page.
        self.assertEqual([list(event) for event in report["events"]], [["received", "total", "percent"]] * len(sizes))

    def test_appimage_is_stored_made_executable_started_and_the_shell_exits(self):
        marker = os.path.join(os.environ["SANDBOX_DIR"], "appimage-ran")
        script = f"#!/bin/sh\nprintf '%s' \"$#\" > '{marker}.tmp' && mv '{marker}.tmp' '{marker}'\n".encode()
        sizes = [7, 1, len(script) - 8 - 9, 9]
        self.standin.page(PANEL_PATH, handover_page("../x/Tovra Update.AppImage", len(script),
                                                    pieces_of(script, sizes)))
        shell = self.start()

        report = self.handed_over()
        path = os.path.join(self.folder, "TovraUpdate.AppImage")
        self.assertEqual(report["begin"], {"ok": path})
        self.assert_progress(report, sizes, len(script))

        result = self.standin.wait_report(lambda body: body["tag"] == "install")
        self.assertEqual(result["value"], {"ok": path})
        self.assertEqual(shell.wait(timeout=20), 0)
        exited = time.time()
        handed_over_at = next(r["time"] for r in self.standin.requests(path="/_report")
                              if '"handed-over"' in r["body"])
        # The install came after the hand-over report; the shell waits 0.9 s after it.
        self.assertGreaterEqual(exited - handed_over_at, 0.85)

        for _ in range(200):
            if os.path.exists(marker):
                break
            time.sleep(0.05)
        with open(marker) as ran:
            self.assertEqual(ran.read(), "0")  # started with no argument
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755)
        with open(path, "rb") as stored:
            self.assertEqual(stored.read(), script)
        self.assertEqual(os.stat(self.folder).st_mode & 0o777, 0o700)

    def test_deb_goes_to_the_desktop_opener(self):
        self.install_recorder("xdg-open")
        data = bytes(range(256)) * 3
        sizes = [100, 300, 368]
        self.standin.page(PANEL_PATH, handover_page("tool.deb", 0, pieces_of(data, sizes)))
        shell = self.start()
        report = self.handed_over()
        path = os.path.join(self.folder, "tool.deb")
        self.assert_progress(report, sizes, 0)
        result = self.standin.wait_report(lambda body: body["tag"] == "install")
        self.assertEqual(result["value"], {"ok": path})
        self.assertEqual(shell.wait(timeout=20), 0)
        for _ in range(200):
            if recorded_calls("xdg-open"):
                break
            time.sleep(0.05)
        self.assertEqual([run["argv"] for run in recorded_calls("xdg-open")], [[path]])

    def test_error_texts(self):
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      const out = {};
      out.chunk_first = await call('tovra_update_chunk', {data: 'QQ'});
      out.install_first = await call('tovra_update_install', {});
      out.dots = await call('tovra_update_begin', {filename: '....'});
      out.slash = await call('tovra_update_begin', {filename: 'x/'});
      out.long = await call('tovra_update_begin', {filename: 'a'.repeat(125) + '.deb'});
      out.longest = await call('tovra_update_begin', {filename: 'a'.repeat(124) + '.deb'});
      out.kind = await call('tovra_update_begin', {filename: 'setup.tar.gz'});
      out.negative = await call('tovra_update_begin', {filename: 'x.deb', total: -1});
      out.fraction = await call('tovra_update_begin', {filename: 'x.deb', total: 1.5});
      out.begin = await call('tovra_update_begin', {filename: 'x.deb', total: 10});
      out.nothing_yet = await call('tovra_update_install', {});
      out.asterisk = await call('tovra_update_chunk', {data: 'QU*D'});
      out.eight = await call('tovra_update_chunk', {data: 'QUJDREVGR0g='});
      out.mismatch = await call('tovra_update_install', {});
      out.again = await call('tovra_update_begin', {filename: 'x.deb', total: 1});
      out.restart = await call('tovra_update_chunk', {data: 'QQ=='});
      return out;
""", tag="errors"))
        self.start()
        out = self.standin.wait_report(lambda body: body["tag"] == "errors", timeout=40)["value"]
        path = os.path.join(self.folder, "x.deb")
        self.assertEqual(out["chunk_first"], {"err": "no download in progress"})
        self.assertEqual(out["install_first"], {"err": "no download in progress"})
        self.assertEqual(out["dots"], {"err": "bad installer name"})
        self.assertEqual(out["slash"], {"err": "bad installer name"})
        self.assertEqual(out["long"], {"err": "bad installer name"})
        self.assertEqual(out["longest"], {"ok": os.path.join(self.folder, "a" * 124 + ".deb")})
        self.assertEqual(out["kind"], {"err": "unsupported installer kind"})
        self.assertIn("err", out["negative"])
        self.assertIn("err", out["fraction"])
        self.assertEqual(out["begin"], {"ok": path})
        self.assertEqual(out["nothing_yet"], {"err": "incomplete download"})
        self.assertEqual(out["asterisk"], {"err": "bad base64"})
        self.assertEqual(out["eight"], {"ok": 8})
        self.assertEqual(out["mismatch"], {"err": "size mismatch"})
        self.assertEqual(out["again"], {"ok": path})
        self.assertEqual(out["restart"], {"ok": 1})
        with open(path, "rb") as stored:
            self.assertEqual(stored.read(), b"A")

    def test_failed_start_names_the_reason(self):
        empty = os.path.join(os.environ["SANDBOX_DIR"], "empty-bin")
        os.makedirs(empty, exist_ok=True)
        self.standin.page(PANEL_PATH, handover_page("tool.deb", 3, ["QUJD"]))
        shell = self.start(PATH=empty)
        self.handed_over()
        result = self.standin.wait_report(lambda body: body["tag"] == "install")
        self.assertEqual(result["value"], {"err": "Failed to start installer: No such file or directory (os error 2)"})
        time.sleep(1.5)  # an exit would have come 0.9 s after a start
        self.assertIsNone(shell.proc.poll())

    def refused_begin(self):
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      return await call('tovra_update_begin', {filename: 'tool.deb'});
""", tag="planted"))
        self.start()
        return self.standin.wait_report(lambda body: body["tag"] == "planted", timeout=40)["value"]

    def test_planted_link_is_refused(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, self.folder)
        self.assertEqual(self.refused_begin(), {"err": f"update folder is not safe: {self.folder}"})
        self.assertEqual(os.listdir(elsewhere), [])

    def test_folder_writable_by_others_is_refused(self):
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o777)
        self.assertEqual(self.refused_begin(), {"err": f"update folder is not safe: {self.folder}"})
        self.assertEqual(os.listdir(self.folder), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the folder away")
    def test_folder_of_another_user_is_refused(self):
        os.makedirs(self.folder, mode=0o700)
        os.chown(self.folder, 12345, 12345)
        self.assertEqual(self.refused_begin(), {"err": f"update folder is not safe: {self.folder}"})
        self.assertEqual(os.listdir(self.folder), [])

    def test_other_windows_are_not_the_own_page(self):
        commands = """
      return [await call('tovra_update_begin', {filename: 'tool.deb'}),
              await call('tovra_update_chunk', {data: 'QQ'}),
              await call('tovra_update_install', {})];
"""
        self.standin.page("/battle", page(CALL_JS + commands, tag="battle"), host="app.tovra.ir")
        self.standin.page("/other", page(CALL_JS + commands, tag="sub"), host="sub.tovra.ir")
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      const opened = await call('tovra_open_window', {url: 'https://app.tovra.ir/battle', label: 'tovra-battle-1'});
      await report({kind: 'opened', opened});
      location.href = 'https://sub.tovra.ir/other';
"""), host="app.tovra.ir")
        self.start()
        opened = self.standin.wait_report(lambda body: body["kind"] == "opened", timeout=40)
        self.assertEqual(opened["opened"], {"ok": None})
        for tag in ("battle", "sub"):
            report = self.standin.wait_report(lambda body, tag=tag: body["tag"] == tag, timeout=40)
            self.assertEqual(report["value"], [{"err": NOT_OWN_PAGE}] * 3, tag)
        self.assertFalse(os.path.exists(self.folder))


if __name__ == "__main__":
    unittest.main()
