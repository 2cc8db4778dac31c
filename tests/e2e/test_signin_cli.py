"""The window-less sign-in modes --tovra-signin-state and --tovra-signout.

Each case runs against the real binary ($TOVRA_BIN) and against the same mode
code linked into tests/signin_probe. Runs inside tests/harness/sandbox.sh.
"""

import json
import os
import subprocess
import time
import unittest

import test_signin_lib as lib

STATE_ON = "shared sign-in: signed in\n"
STATE_OFF = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"
BUSY = "shared sign-in: sign-out failed (busy)\n"
NO_VAULT = "shared sign-in: sign-out failed (no-vault)\n"


class ModeCases:
    """The cases; a subclass says how a mode is started."""

    def command(self, mode):
        raise NotImplementedError

    def run_mode(self, *modes, env=None, timeout=60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run(self.command(*modes), env=full_env, capture_output=True, text=True,
                                timeout=timeout)
        return result.returncode, result.stdout, result.stderr

    def test_state_without_entry(self):
        self.assertEqual(self.run_mode("state"), (0, STATE_OFF, ""))

    def test_state_with_unusable_entry(self):
        lib.store_secret('{"v":1,"user_id":"u","refresh_token":"short"}')
        self.assertEqual(self.run_mode("state"), (0, STATE_OFF, ""))

    def test_state_with_entry_written_by_secret_tool(self):
        lib.store_secret(lib.record_text())
        self.assertEqual(self.run_mode("state"), (0, STATE_ON, ""))
        self.assertEqual(self.standin.requests(), [])
        self.assertFalse(os.path.exists(self.dir))

    def test_state_ignores_the_switch(self):
        lib.store_secret(lib.record_text())
        self.assertEqual(self.run_mode("state", env={"TOVRA_SHARED_SIGNIN": "0"}), (0, STATE_ON, ""))

    def test_state_with_failing_store(self):
        lib.store_secret(lib.record_text())
        self.assertEqual(self.run_mode("state", env=lib.NO_VAULT), (0, STATE_OFF, ""))

    def test_sign_out_with_record(self):
        for status in [200, 500]:
            with self.subTest(status=status):
                self.standin.reset()
                self.standin.route("/api/auth/logout", status, json={})
                lib.store_secret(lib.record_text(token=lib.TOKEN + "-cli"))
                before = int(time.time() * 1000)
                self.assertEqual(self.run_mode("signout", env={"TOVRA_SHARED_SIGNIN": "0"}), (0, REMOVED, ""))
                [request] = self.standin.requests()
                self.assertEqual(request["path"], "/api/auth/logout")
                self.assertEqual(json.loads(request["body"]), {"everywhere": True,
                                                               "refreshToken": lib.TOKEN + "-cli"})
                self.assertIsNone(lib.stored_secret())
                self.assertGreaterEqual(int(self.mark()), before)
                self.assertFalse(os.path.exists(self.lock_path()))

    def test_sign_out_without_record(self):
        self.assertEqual(self.run_mode("signout"), (0, NO_RECORD, ""))
        self.assertEqual(self.standin.requests(), [])
        self.assertIsNotNone(self.mark())

    def test_sign_out_while_another_shell_holds_the_lock(self):
        lib.store_secret(lib.record_text())
        self.hold_fresh_lock()
        self.assertEqual(self.run_mode("signout"), (2, "", BUSY))
        self.assertIsNotNone(lib.stored_secret())
        self.assertIsNone(self.mark())
        self.assertEqual(self.standin.requests(), [])

    def test_sign_out_with_failing_store(self):
        self.assertEqual(self.run_mode("signout", env=lib.NO_VAULT), (2, "", NO_VAULT))
        self.assertIsNone(self.mark())
        self.assertFalse(os.path.exists(self.lock_path()))


@unittest.skipUnless(os.path.exists(os.environ.get("TOVRA_BIN", "")), "the shell binary is not built")
class BinaryModes(ModeCases, lib.SigninCase):
    OPTIONS = {"state": "--tovra-signin-state", "signout": "--tovra-signout"}

    def command(self, *modes):
        return [os.environ["TOVRA_BIN"], *(self.OPTIONS[mode] for mode in modes)]

    def test_both_options_print_only_the_state(self):
        lib.store_secret(lib.record_text())
        for order in [("state", "signout"), ("signout", "state")]:
            with self.subTest(order=order):
                self.assertEqual(self.run_mode(*order), (0, STATE_ON, ""))
        self.assertIsNotNone(lib.stored_secret())
        self.assertEqual(self.standin.requests(), [])
        self.assertIsNone(self.mark())

    def test_option_later_on_the_line_still_selects_the_mode(self):
        code, out, _err = self.run_mode_args("https://app.tovra.ir/x", "--tovra-signout")
        self.assertEqual((code, out), (0, NO_RECORD))

    def run_mode_args(self, *args):
        result = subprocess.run([os.environ["TOVRA_BIN"], *args], capture_output=True, text=True, timeout=60)
        return result.returncode, result.stdout, result.stderr


class ProbeModes(ModeCases, lib.SigninCase):
    COMMANDS = {"state": "cli-state", "signout": "cli-signout"}

    def command(self, mode):
        return [lib.probe_path(), self.COMMANDS[mode]]


if __name__ == "__main__":
    unittest.main()
