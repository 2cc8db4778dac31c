"""The shared sign-in library against a real Secret Service and the HTTPS stand-in.

Driven through tests/signin_probe (one library call per run, outcome as JSON).
Runs inside tests/harness/sandbox.sh.
"""

import json
import os
import subprocess
import tempfile
import time
import unittest

from e2elib import E2ETestCase

SERVICE = "ir.tovra.desktop.signin"
TOKEN = "abcdefghijklmnop"  # 16 bytes: the shortest valid refresh token
PROBE_TIMEOUT = 60


def probe_path():
    return os.path.join(os.environ.get("TOVRA_BUILD_DIR", ""), "tests", "signin_probe", "signin_probe")


def run_probe(*args, env=None, timeout=PROBE_TIMEOUT):
    """(exit code, stdout, stderr) of one probe run."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run([probe_path(), *args], env=full_env, capture_output=True, text=True,
                            timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def probe(*args, env=None, timeout=PROBE_TIMEOUT):
    """The JSON outcome of one probe call."""
    code, out, err = run_probe(*args, env=env, timeout=timeout)
    if code != 0 or not out.strip():
        raise AssertionError(f"signin_probe {args} failed ({code}): {out} {err}")
    return json.loads(out.strip().splitlines()[-1])


def store_secret(text):
    """Writes the entry the way another shell (or a user) would: secret-tool."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    subprocess.run(["secret-tool", "store", "--label", "x", "service", SERVICE, "username", "shared"],
                   input=data, check=True, timeout=30)


def stored_secret():
    """The entry's secret text, or None when there is no entry."""
    result = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "username", "shared"],
                            capture_output=True, timeout=30)
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def stored_items():
    """How many items the store holds for the entry."""
    result = subprocess.run(["secret-tool", "search", "--all", "service", SERVICE, "username", "shared"],
                            capture_output=True, text=True, timeout=30)
    return sum(1 for line in (result.stdout + result.stderr).splitlines() if line.startswith("label = "))


def clear_entry():
    subprocess.run(["secret-tool", "clear", "service", SERVICE, "username", "shared"], timeout=30)


def record_text(user="u-1", token=TOKEN, updated_at=1):
    return json.dumps({"v": 1, "user_id": user, "refresh_token": token, "updated_at": updated_at},
                      separators=(",", ":"))


# No session bus at this address: every secret-store call fails.
NO_VAULT = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}


@unittest.skipUnless(os.path.exists(probe_path()), "signin_probe is not built")
class SigninCase(E2ETestCase):
    """A fresh sign-in directory and no entry for every test."""

    def setUp(self):
        super().setUp()
        clear_entry()
        self.addCleanup(clear_entry)
        self._dir = tempfile.TemporaryDirectory(dir=os.environ.get("SANDBOX_DIR"))
        self.addCleanup(self._dir.cleanup)
        self.dir = os.path.join(self._dir.name, "signin")
        os.environ["TOVRA_SIGNIN_DIR"] = self.dir
        self.addCleanup(os.environ.pop, "TOVRA_SIGNIN_DIR", None)

    def mark(self):
        try:
            with open(os.path.join(self.dir, "signed-out-at")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def lock_path(self):
        return os.path.join(self.dir, "device.lock")

    def hold_fresh_lock(self, content="4242\n"):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.lock_path(), "w") as f:
            f.write(content)


class RecordStore(SigninCase):
    def test_no_entry_is_none(self):
        self.assertEqual(probe("load"), {"outcome": "none"})

    def test_entry_written_by_secret_tool_is_found(self):
        store_secret(record_text("u-7", TOKEN + "+/=", 99))
        self.assertEqual(probe("load"), {"outcome": "found", "record": {
            "v": 1, "user_id": "u-7", "refresh_token": TOKEN + "+/=", "updated_at": 99}})

    def test_unusable_texts_are_none_not_vault_errors(self):
        for text in ["not json", record_text(user="u.1"), '{"v":2,"user_id":"u","refresh_token":"%s"}' % TOKEN,
                     record_text()[:-1]]:
            with self.subTest(text=text):
                store_secret(text)
                self.assertEqual(probe("load"), {"outcome": "none"})

    def test_secret_that_is_not_text_is_a_vault_error(self):
        store_secret(b"\xff\xfe" + record_text().encode())
        self.assertEqual(probe("load")["outcome"], "vault_error")

    def test_unreachable_store_is_a_vault_error(self):
        outcome = probe("load", env=NO_VAULT)
        self.assertEqual(outcome["outcome"], "vault_error")
        self.assertTrue(outcome["message"])
        self.assertIn("error", probe("save", "u", TOKEN, env=NO_VAULT))
        self.assertIn("error", probe("delete", env=NO_VAULT))

    def test_save_writes_the_compact_text_and_reads_back(self):
        self.assertEqual(probe("save", "user_1", TOKEN + "~"), {"ok": True})
        text = stored_secret()
        stored = json.loads(text)
        self.assertEqual(list(stored), ["v", "user_id", "refresh_token", "updated_at"])
        self.assertEqual(text, record_text("user_1", TOKEN + "~", stored["updated_at"]))
        self.assertAlmostEqual(stored["updated_at"] / 1000, time.time(), delta=60)
        self.assertEqual(probe("load")["record"]["refresh_token"], TOKEN + "~")

    def test_save_replaces_the_one_entry(self):
        store_secret(record_text("old"))
        probe("save", "new-1", TOKEN)
        probe("save", "new-2", TOKEN)
        self.assertEqual(stored_items(), 1)
        self.assertEqual(json.loads(stored_secret())["user_id"], "new-2")

    def test_delete_removes_the_entry_and_a_missing_one_is_fine(self):
        store_secret(record_text())
        self.assertEqual(probe("delete"), {"ok": True})
        self.assertIsNone(stored_secret())
        self.assertEqual(probe("delete"), {"ok": True})


class ServiceCalls(SigninCase):
    TICKET = "T" * 16

    def test_ticket_request_carries_agent_token_and_body(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": self.TICKET, "extra": [1]})
        self.assertEqual(probe("ticket", "access.token-1"), {"ok": {"ticket": self.TICKET}})
        [request] = self.standin.requests("/api/sso/ticket")
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["host"], "app.tovra.ir")
        self.assertEqual(request["headers"]["user-agent"], "TovraDesktop-Signin/0.1.0")
        self.assertEqual(request["headers"]["content-type"], "application/json")
        self.assertEqual(request["headers"]["authorization"], "Bearer access.token-1")
        self.assertEqual(request["body"], '{"panel":"dovu-desktop"}')

    def test_reply_classes(self):
        cases = [
            (401, {"json": {"ticket": self.TICKET}}, {"error": "refused"}),
            (403, {"body": "nope"}, {"error": "refused"}),
            (400, {"json": {"ticket": self.TICKET}}, {"error": "unavailable"}),
            (404, {"json": {}}, {"error": "unavailable"}),
            (500, {"json": {"ticket": self.TICKET}}, {"error": "unavailable"}),
            (302, {"body": "", "headers": {"Location": "https://app.tovra.ir/x"}}, {"error": "unavailable"}),
            (200, {"body": ""}, {"error": "bad_reply"}),
            (200, {"body": "<html><body>signed in</body></html>", "headers": {"Content-Type": "text/html"}},
             {"error": "bad_reply"}),
            (200, {"json": {"ticket": "T" * 15}}, {"error": "bad_reply"}),
            (200, {"json": {"ticket": 1234567890123456789}}, {"error": "bad_reply"}),
            (200, {"json": {"other": self.TICKET}}, {"error": "bad_reply"}),
            (200, {"json": {"ticket": self.TICKET}}, {"ok": {"ticket": self.TICKET}}),
            (201, {"json": {"ticket": self.TICKET}}, {"ok": {"ticket": self.TICKET}}),
        ]
        for status, answer, expected in cases:
            with self.subTest(status=status, answer=answer):
                self.standin.reset()
                self.standin.route("/api/sso/ticket", status, **answer)
                self.assertEqual(probe("ticket", "tok"), expected)
                self.assertEqual(len(self.standin.requests("/api/sso/ticket")), 1)

    def test_access_token_with_control_characters_is_not_sent(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": self.TICKET})
        for token in ["a\nb", "a\rb", "a\x01b"]:
            with self.subTest(token=repr(token)):
                self.assertEqual(probe("ticket", token), {"error": "unavailable"})
        self.assertEqual(self.standin.requests(), [])

    def test_exchange_needs_a_user_id(self):
        good = {"user": {"id": "u-1", "name": "x"}, "token": "", "refreshToken": "r"}
        cases = [
            (good, {"ok": {"user_id": "u-1", "token": "", "refresh_token": "r"}}),
            ({**good, "user": {"id": ""}}, {"error": "bad_reply"}),
            ({**good, "user": {"id": 7}}, {"error": "bad_reply"}),
            ({**good, "user": "u-1"}, {"error": "bad_reply"}),
            ({"user": {"id": "u"}, "refreshToken": "r"}, {"error": "bad_reply"}),
            ({"user": {"id": "u"}, "token": "t"}, {"error": "bad_reply"}),
            ({"user": {"id": "u"}, "token": "t", "refreshToken": None}, {"error": "bad_reply"}),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply):
                self.standin.reset()
                self.standin.route("/api/sso/client-session", 200, json=reply)
                self.assertEqual(probe("exchange", "tick/et 1"), expected)
        [request] = self.standin.requests("/api/sso/client-session")
        self.assertEqual(request["body"], '{"ticket":"tick/et 1"}')
        self.assertNotIn("authorization", request["headers"])

    def test_exchange_refused(self):
        self.standin.route("/api/sso/client-session", 401, json={})
        self.assertEqual(probe("exchange", "t"), {"error": "refused"})

    def test_refresh(self):
        self.standin.route("/api/auth/refresh", 200, json={"token": "acc", "refreshToken": "new"})
        self.assertEqual(probe("refresh", TOKEN), {"ok": {"token": "acc", "refresh_token": "new"}})
        self.assertEqual(self.standin.requests("/api/auth/refresh")[0]["body"],
                         '{"refreshToken":"%s"}' % TOKEN)
        for reply in [{"token": "acc"}, {"refreshToken": "new"}, {"token": 1, "refreshToken": "new"}]:
            with self.subTest(reply=reply):
                self.standin.route("/api/auth/refresh", 200, json=reply)
                self.assertEqual(probe("refresh", TOKEN), {"error": "bad_reply"})

    def test_logout_body_puts_everywhere_first(self):
        self.standin.route("/api/auth/logout", 204, body="")
        self.assertEqual(probe("logout", TOKEN), {"ok": True})
        [request] = self.standin.requests("/api/auth/logout")
        self.assertEqual(request["body"], '{"everywhere":true,"refreshToken":"%s"}' % TOKEN)

    def test_slow_reply_within_the_time_out_is_read(self):
        self.standin.route("/api/sso/ticket", 200, json={"ticket": self.TICKET}, delay_ms=1500)
        self.assertEqual(probe("ticket", "tok"), {"ok": {"ticket": self.TICKET}})

    def test_hanging_service_is_unavailable_after_the_time_out(self):
        self.standin.route("/api/sso/ticket", 200, hang=True)
        started = time.monotonic()
        self.assertEqual(probe("ticket", "tok"), {"error": "unavailable"})
        elapsed = time.monotonic() - started
        # The whole-request limit is 8 s.
        self.assertGreater(elapsed, 7.5)
        self.assertLess(elapsed, 9.0)


class SharedSignOut(SigninCase):
    def assert_lock_gone(self):
        self.assertFalse(os.path.exists(self.lock_path()))

    def test_no_entry(self):
        before = int(time.time() * 1000)
        self.assertEqual(probe("signout"), {"ok": False})
        self.assertEqual(self.standin.requests(), [])
        self.assertTrue(self.mark().endswith("\n"))
        self.assertGreaterEqual(int(self.mark()), before)
        self.assert_lock_gone()
        self.assertEqual(os.stat(self.dir).st_mode & 0o777, 0o700)

    def test_unusable_entry_is_removed_without_a_request(self):
        store_secret("{broken")
        self.assertEqual(probe("signout"), {"ok": False})
        self.assertEqual(self.standin.requests(), [])
        self.assertIsNone(stored_secret())
        self.assertIsNotNone(self.mark())
        self.assert_lock_gone()

    def test_valid_record_logs_out_everywhere_whatever_the_service_says(self):
        for status in [200, 500, 401]:
            with self.subTest(status=status):
                self.standin.reset()
                self.standin.route("/api/auth/logout", status, json={})
                os.makedirs(self.dir, exist_ok=True)
                with open(os.path.join(self.dir, "signed-out-at"), "w") as f:
                    f.write("%d\n" % (int(time.time() * 1000) + 10**9))
                previous = int(self.mark())
                store_secret(record_text(token=TOKEN + str(status)))
                self.assertEqual(probe("signout"), {"ok": True})
                [request] = self.standin.requests()
                self.assertEqual(request["path"], "/api/auth/logout")
                self.assertEqual(request["body"],
                                 '{"everywhere":true,"refreshToken":"%s%d"}' % (TOKEN, status))
                self.assertIsNone(stored_secret())
                self.assertEqual(int(self.mark()), previous + 1)
                self.assert_lock_gone()

    def test_unreachable_service_does_not_stop_the_sign_out(self):
        self.standin.route("/api/auth/logout", 200, hang=True)
        store_secret(record_text())
        self.assertEqual(probe("signout"), {"ok": True})
        self.assertIsNone(stored_secret())
        self.assertIsNotNone(self.mark())
        self.assert_lock_gone()

    def test_fresh_lock_of_another_shell_is_busy(self):
        store_secret(record_text())
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "signed-out-at"), "w") as f:
            f.write("5\n")
        self.hold_fresh_lock()
        self.assertEqual(probe("signout"), {"error": "busy"})
        self.assertEqual(self.standin.requests(), [])
        self.assertIsNotNone(stored_secret())
        self.assertEqual(self.mark(), "5\n")
        with open(self.lock_path()) as f:
            self.assertEqual(f.read(), "4242\n")

    def test_stale_lock_is_taken_over(self):
        self.hold_fresh_lock()
        old = time.time() - 60
        os.utime(self.lock_path(), (old, old))
        self.assertEqual(probe("signout"), {"ok": False})
        self.assert_lock_gone()

    def test_store_failure_is_no_vault_and_leaves_the_mark(self):
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "signed-out-at"), "w") as f:
            f.write("5\n")
        self.assertEqual(probe("signout", env=NO_VAULT), {"error": "no-vault"})
        self.assertEqual(self.mark(), "5\n")
        self.assertEqual(self.standin.requests(), [])
        self.assert_lock_gone()


class ManyProcesses(SigninCase):
    PROCESSES = 16
    SECONDS = 4

    def test_sign_outs_and_writes_exclude_each_other(self):
        self.standin.route("/api/auth/logout", 200, json={})
        log = os.path.join(self._dir.name, "holders.log")
        procs = [subprocess.Popen([probe_path(), "stress", str(self.SECONDS), log],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(self.PROCESSES)]
        outcomes = []
        for proc in procs:
            out, err = proc.communicate(timeout=self.SECONDS + 60)
            self.assertEqual(proc.returncode, 0, err)
            outcomes.append(json.loads(out.strip().splitlines()[-1]))

        results = [item for outcome in outcomes for item in outcome["outcomes"]]
        words = {item["result"] for item in results}
        self.assertLessEqual(words, {"ok", "busy"}, results)
        done = [item for item in results if item["result"] == "ok"]
        self.assertTrue(any(item["op"] == "write" for item in done))
        self.assertTrue(any(item["op"] == "signout" for item in done))

        # Every holder's "enter" is followed by its own "exit" before anyone
        # else enters: the lock was never held by two processes at once.
        with open(log) as f:
            lines = [line.split() for line in f.read().splitlines()]
        holder = None
        for line in lines:
            if line[0] == "enter":
                self.assertIsNone(holder, f"{line[1]} entered while {holder} held the lock")
                holder = line[1]
            elif line[0] == "exit":
                self.assertEqual(holder, line[1])
                holder = None
        self.assertIsNone(holder)

        # The mark only grows: each process saw it grow after each of its sign-outs.
        for outcome in outcomes:
            marks = [item["mark"] for item in outcome["outcomes"] if item["op"] == "signout"
                     and item["result"] == "ok"]
            self.assertEqual(marks, sorted(marks))
            self.assertEqual(len(marks), len(set(marks)))
        all_marks = [item["mark"] for item in done if item["op"] == "signout"]
        self.assertEqual(int(self.mark()), max(all_marks))
        self.assertFalse(os.path.exists(self.lock_path()))


if __name__ == "__main__":
    unittest.main()
