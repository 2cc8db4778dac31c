"""Speech commands in the real shell, against a recording `spd-say` first on PATH.

The page calls the commands through the page API and reports every reply; the
recorder logs each run of `spd-say` with its arguments and the time it ran.
The speaking run is not waited for by the shell, but the cancel run ("-C") is,
so the k-th cancel always comes before the k-th speech.
"""

import json
import os
import re
import subprocess
import time
import unittest

from e2elib import CALL_JS, E2ETestCase, page, recorded_calls, remove_recorder

PANEL_PATH = "/app/materials"


def calls_page(calls, tag):
    """A page that makes the calls [name, args] one after another and reports the replies."""
    return page(CALL_JS + f"""
      const replies = [];
      for (const [name, args] of {json.dumps(calls)}) replies.push(await call(name, args));
      return replies;
""", tag=tag)


class SpeechCase(E2ETestCase):

    def run_calls(self, calls, tag="speech"):
        self.standin.page(PANEL_PATH, calls_page(calls, tag))
        self.start_shell()
        report = self.standin.wait_report(lambda body: body["tag"] == tag, timeout=40)
        self.assertEqual(report["kind"], "result", report)
        return report["value"]


class SpeechTest(SpeechCase):

    def spoken(self, count):
        """The recorder's runs once `count` speaking runs are in, split into cancels and speeches."""
        def runs():
            calls = recorded_calls("spd-say")
            return [c for c in calls if c["argv"] == ["-C"]], [c for c in calls if c["argv"] != ["-C"]]
        deadline = time.monotonic() + 20
        while len(runs()[1]) < count:
            if time.monotonic() > deadline:
                self.fail(f"recorder saw {recorded_calls('spd-say')}")
            time.sleep(0.05)
        return runs()

    def assert_cancel_before_each(self, cancels, speeches, texts):
        """One cancel per speech, each before its speech (speeches matched by text)."""
        self.assertEqual(len(cancels), len(texts))
        by_text = {run["argv"][-1]: run for run in speeches}
        for cancel, text in zip(sorted(cancels, key=lambda c: c["time"]), texts):
            self.assertLess(cancel["time"], by_text[text]["time"], text)

    def test_rate_numbers(self):
        self.install_recorder("spd-say")
        rates = [(1.0, "0"), (1.5, "50"), (0.75, "-25"), (2.0, "100"), (3, "100"), (0.1, "-90"), (0, "-90"),
                 (-5, "-90"), (None, "0")]
        texts = [f"rate {i}" for i in range(len(rates))]
        replies = self.run_calls([["tts_speak", {"text": text, "rate": rate}] for text, (rate, _) in zip(texts, rates)])
        self.assertEqual(replies, [{"ok": None}] * len(rates))
        cancels, speeches = self.spoken(len(rates))
        self.assertCountEqual([run["argv"] for run in speeches],
                              [["-r", number, "--", text] for text, (_, number) in zip(texts, rates)])
        self.assert_cancel_before_each(cancels, speeches, texts)

    def test_language_part(self):
        self.install_recorder("spd-say")
        langs = [("fa-IR", ["-l", "fa"]), ("en_US", ["-l", "en"]), ("de", ["-l", "de"]), (None, []),
                 ("", ["-l", ""]), ("-x", ["-l", ""])]
        texts = [f"lang {i}" for i in range(len(langs))]
        calls = []
        for text, (lang, _) in zip(texts, langs):
            args = {"text": text}
            if lang is not None:
                args["lang"] = lang
            calls.append(["tts_speak", args])
        self.assertEqual(self.run_calls(calls), [{"ok": None}] * len(langs))
        cancels, speeches = self.spoken(len(langs))
        self.assertCountEqual([run["argv"] for run in speeches],
                              [["-r", "0", *flag, "--", text] for text, (_, flag) in zip(texts, langs)])
        self.assert_cancel_before_each(cancels, speeches, texts)

    def test_long_text_cut_to_400_characters(self):
        self.install_recorder("spd-say")
        long_ascii = "a" * 401
        # 399 letters and two characters outside the BMP: each counts as one.
        astral = "b" * 399 + "\U0001F600\U0001F601"
        replies = self.run_calls([["tts_speak", {"text": long_ascii}], ["tts_speak", {"text": astral}],
                                  ["tts_speak", {"text": "-C"}]])
        self.assertEqual(replies, [{"ok": None}] * 3)
        _cancels, speeches = self.spoken(3)
        texts = [run["argv"][-1] for run in speeches]
        self.assertCountEqual(texts, ["a" * 400, "b" * 399 + "\U0001F600", "-C"])
        # A text that looks like an option comes after "--".
        self.assertIn(["-r", "0", "--", "-C"], [run["argv"] for run in speeches])

    def test_blank_text_runs_nothing(self):
        self.install_recorder("spd-say")
        replies = self.run_calls([["tts_speak", {"text": " \n\t \r\n\u3000"}], ["tts_speak", {"text": ""}]])
        self.assertEqual(replies, [{"ok": None}, {"ok": None}])
        self.assertEqual(recorded_calls("spd-say"), [])

    def test_argument_errors_run_nothing(self):
        self.install_recorder("spd-say")
        replies = self.run_calls([["tts_speak", {"text": "x", "rate": "fast"}], ["tts_speak", {"lang": "fa"}],
                                  ["tts_speak", {"text": 5}]])
        self.assertEqual([set(reply) for reply in replies], [{"err"}] * 3)
        self.assertEqual(recorded_calls("spd-say"), [])

    def test_stop_waits_for_the_cancel(self):
        self.install_recorder("spd-say")
        self.assertEqual(self.run_calls([["tts_stop", {}]]), [{"ok": None}])
        self.assertEqual([run["argv"] for run in recorded_calls("spd-say")], [["-C"]])

    def test_no_speech_program(self):
        remove_recorder("spd-say")
        replies = self.run_calls([["tts_speak", {"text": "hello"}], ["tts_speak", {"text": "   "}],
                                  ["tts_stop", {}], ["tts_available", {}]])
        self.assertEqual(replies, [{"err": "no tts backend"}, {"err": "no tts backend"}, {"ok": None},
                                   {"ok": False}])

    def test_availability_is_kept_for_the_life_of_the_process(self):
        self.install_recorder("spd-say")
        # The page asks, waits until the test has removed spd-say, then asks again.
        self.standin.page(PANEL_PATH, page(CALL_JS + """
      const first = await call('tts_available', {});
      await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                               body: JSON.stringify({kind: 'first', value: first})});
      while ((await fetch('/go', {cache: 'no-store'})).status !== 204)
        await new Promise(done => setTimeout(done, 50));
      return [await call('tts_available', {}), await call('tts_speak', {text: 'hello'})];
""", tag="memo"))
        self.start_shell()
        first = self.standin.wait_report(lambda body: body["kind"] == "first", timeout=40)
        self.assertEqual(first["value"], {"ok": True})
        remove_recorder("spd-say")
        self.standin.route("/go", 204, method="GET")
        report = self.standin.wait_report(lambda body: body["tag"] == "memo")
        self.assertEqual(report["value"], [{"ok": True}, {"err": "no tts backend"}])


class MachineSpeechTest(SpeechCase):
    """The machine's own spd-say (speech-dispatcher), as the shell of scripts/run.sh finds it."""

    def test_speaks_through_the_machine_speech_service(self):
        self.use_machine_tool("spd-say")
        version = subprocess.run(["spd-say", "-v"], capture_output=True, text=True, timeout=30).stdout
        if not re.match(r"spd-say [0-9]", version):
            self.skipTest("the machine's spd-say is not Speech Dispatcher's")
        replies = self.run_calls([["tts_available", {}], ["tts_speak", {"text": "hello", "lang": "en"}],
                                  ["tts_stop", {}]])
        self.assertEqual(replies, [{"ok": True}, {"ok": None}, {"ok": None}])
        # spd-say reached the speech service: it started this session's own daemon.
        socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], "speech-dispatcher", "speechd.sock")
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            if time.monotonic() > deadline:
                self.fail(f"no speech service socket at {socket}")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
