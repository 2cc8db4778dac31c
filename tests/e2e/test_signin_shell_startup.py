"""The start-up hand-off: a shell started while a shared record is stored renews it and
opens the service's session hand-off first; otherwise it opens the start address and
says why the page signs in itself. Runs inside tests/harness/sandbox.sh.
"""

import json
import os
import time
import unittest
from urllib.parse import quote, urlsplit

import test_signin_shell as common
from e2elib import PANEL_ADDRESS, page

PREFIX = common.PREFIX
OWN = PREFIX + "start: own sign-in ({})"
HANDOFF = PREFIX + "start: shared session \u2192 ticket hand-off"
OLD = common.REFRESH + "-old"
NEW = common.REFRESH + "-new"
RENEWED = {"token": "access-new", "refreshToken": NEW}
TICKET_OK = {"ticket": common.TICKET}


def encoded(text):
    """Letters, digits and - . _ ~ kept, every other byte as %XX."""
    return quote(text, safe="")


class StartupHandoff(common.SigninShellCase):

    def wait_first_load(self, path):
        return self.standin.wait_request(lambda r: r["method"] == "GET" and r["path"] == path, timeout=40)

    def test_stored_record_is_handed_to_the_panel(self):
        cases = [
            ("built-in start address", (), PANEL_ADDRESS),
            ("first argument", ("https://app.tovra.ir/app/materials/deep?x=1&y=a~b",),
             "https://app.tovra.ir/app/materials/deep?x=1&y=a~b"),
        ]
        for name, args, start in cases:
            with self.subTest(case=name):
                self.standin.reset()
                self.standin.page("/api/sso/session", page("return {panel: window.__VX_PANEL_URL};",
                                                           tag="handoff"))
                self.standin.route("/api/auth/refresh", json=RENEWED)
                self.standin.route("/api/sso/ticket", json=TICKET_OK)
                common.store_record("u-1", OLD)
                before_ms = int(time.time() * 1000)
                shell = self.start_signin_shell(*args)

                report = self.standin.wait_report(lambda b: b["tag"] == "handoff", timeout=40)
                self.assertEqual(self.signin_lines(shell), [HANDOFF])
                self.assertEqual(len(HANDOFF.removeprefix(PREFIX).encode()), 41)
                # The main window opened the hand-off first, and nothing before it.
                loads = [r for r in self.standin.requests(method="GET") if not r["path"].startswith("/api/test/")]
                self.assertEqual(loads[0]["path"], "/api/sso/session")
                parts = urlsplit(start)
                next_path = parts.path + ("?" + parts.query if parts.query else "")
                self.assertEqual(loads[0]["query"], f"ticket={encoded(common.TICKET)}&next={encoded(next_path)}")
                # The page still knows the start address, not the hand-off address.
                self.assertEqual(report["value"], {"panel": start})

                refresh, ticket = self.service_requests()
                self.assertEqual(refresh["path"], "/api/auth/refresh")
                self.assertEqual(refresh["body"], json.dumps({"refreshToken": OLD}, separators=(",", ":")))
                self.assertEqual(refresh["headers"]["user-agent"], "TovraDesktop-Signin/0.1.0")
                self.assertEqual(ticket["path"], "/api/sso/ticket")
                self.assertEqual(ticket["headers"]["authorization"], "Bearer access-new")
                # The renewed token is stored; the new access token is not.
                stored = common.stored_record()
                self.assertEqual((stored["user_id"], stored["refresh_token"]), ("u-1", NEW))
                self.assertGreaterEqual(stored["updated_at"], before_ms)
                self.assertNotIn("access-new", common.stored_secret())
                self.assertFalse(os.path.exists(self.path("device.lock")))
                self._stop_shells()

    def test_own_signin_reasons(self):
        old_text = common.record_text("u-1", OLD)
        # name: (stored before, routes, reason, paths asked, stored after: "old", "renewed" or None)
        cases = [
            ("no record", None, [], "no-record", [], None),
            ("refresh refused", old_text, [("/api/auth/refresh", 401, {})], "refused",
             ["/api/auth/refresh"], None),
            ("refresh failing", old_text, [("/api/auth/refresh", 500, RENEWED)], "offline",
             ["/api/auth/refresh"], "old"),
            ("refresh without token", old_text, [("/api/auth/refresh", 200, {"refreshToken": NEW})], "offline",
             ["/api/auth/refresh"], "old"),
            ("renewed token invalid", old_text, [("/api/auth/refresh", 200, {"token": "a", "refreshToken": "short"})],
             "no-vault", ["/api/auth/refresh"], "old"),
            ("ticket refused", old_text, [("/api/auth/refresh", 200, RENEWED), ("/api/sso/ticket", 403, TICKET_OK)],
             "refused", ["/api/auth/refresh", "/api/sso/ticket"], None),
            ("ticket times out", old_text, [("/api/auth/refresh", 200, RENEWED), ("/api/sso/ticket", "hang", None)],
             "offline", ["/api/auth/refresh", "/api/sso/ticket"], "renewed"),
            ("lock held", old_text, [("/api/auth/refresh", 200, RENEWED), ("/api/sso/ticket", 200, TICKET_OK)],
             "busy", [], "old"),
        ]
        for name, before, routes, reason, paths, after in cases:
            with self.subTest(case=name):
                self.standin.reset()
                common.clear_entry()
                if before is not None:
                    common.store_secret(before)
                for path, status, answer in routes:
                    if status == "hang":
                        self.standin.route(path, hang=True)
                    else:
                        self.standin.route(path, status, json=answer)
                if reason == "busy":
                    os.makedirs(self.dir, exist_ok=True)
                    with open(self.path("device.lock"), "w") as f:
                        f.write("4242\n")
                started = time.monotonic()
                shell = self.start_signin_shell()

                shell.wait_line(OWN.format(reason), timeout=40)
                waited = time.monotonic() - started
                load = self.wait_first_load(common.PANEL_PATH)
                self.assertEqual(load["query"], common.PANEL_QUERY)
                self.assertEqual(self.signin_lines(shell), [OWN.format(reason)])
                self.assertEqual([r["path"] for r in self.service_requests()], paths)
                stored = common.stored_secret()
                if after is None:
                    self.assertIsNone(stored)
                elif after == "old":
                    self.assertEqual(stored, old_text)
                else:
                    record = json.loads(stored)
                    self.assertEqual((record["user_id"], record["refresh_token"]), ("u-1", NEW))
                if reason == "busy":
                    self.assertGreater(waited, 2.5)
                    with open(self.path("device.lock")) as f:
                        self.assertEqual(f.read(), "4242\n")
                    os.remove(self.path("device.lock"))
                else:
                    self.assertFalse(os.path.exists(self.path("device.lock")))
                self._stop_shells()


if __name__ == "__main__":
    unittest.main()
