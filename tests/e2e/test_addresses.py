"""Addresses in the real shell read as the engine reads them.

The own page: the main window, moved through addresses of the service host
whose queries and fragments hold brackets, bars, back quotes and a lone "%",
is the application's own page on each of them: gate, ready and
tovra_signin_state answer, and a location request is allowed.

tovra_open_window: every https address that the engine itself resolves to
the service host opens a window on the engine's normal form; every other one
is refused, "bad address" exactly where the engine's `new URL` throws.
"""

import json
import unittest

from e2elib import CALL_JS, E2ETestCase, find_windows, page
from test_window_ctl import NEEDS_X, WindowCase, eventually

SITE = "https://app.tovra.ir"
FOREIGN = "tovra_open_window: foreign host refused"
BAD = "tovra_open_window: bad address"

OWN_ADDRESSES = [
    SITE + "/own/b?standalone=1&f[a]=1",
    SITE + "/own/b?x=a|b",
    SITE + "/own/b#frag|x",
    SITE + "/own/b?q=%zz",
    SITE + "/own/b?q=`x`^{y}",
]
# The same checks on another host of the service: not the own page.
OTHER_HOST = "https://sub.tovra.ir/own/b?x=a|b"

# Each page runs the checks, reports them, and moves the window on to the
# next address; the list lives in session storage across the loads.
OWN_PAGE_JS = CALL_JS + """
function locate() {
  return new Promise(function (done) {
    navigator.geolocation.getCurrentPosition(
      function () { done('position'); },
      function (error) { done('error ' + error.code); },
      {timeout: 15000, maximumAge: 0});
  });
}
let queue = JSON.parse(sessionStorage.getItem('queue') || 'null');
if (queue === null) queue = %s;
const checks = location.pathname === '/app/materials' ? null : {
  href: location.href,
  gate: await call('tovra_gate_open', {}),
  ready: await call('tovra_app_ready', {}),
  state: await call('tovra_signin_state', {}),
  location: await locate(),
};
if (checks) await report(Object.assign({kind: 'own'}, checks));
const next = queue.shift();
sessionStorage.setItem('queue', JSON.stringify(queue));
if (next !== undefined) location.href = next;
return null;
"""


class OwnPageTest(E2ETestCase):

    @NEEDS_X
    def test_own_page_on_addresses_the_engine_writes(self):
        js = OWN_PAGE_JS % json.dumps(OWN_ADDRESSES + [OTHER_HOST])
        self.standin.page("/app/materials", page(js, tag="start"), host="app.tovra.ir")
        self.standin.page("/own/b", page(js, tag="own"), host="app.tovra.ir")
        self.standin.page("/own/b", page(CALL_JS + """
            return await report({kind: 'own', href: location.href, gate: await call('tovra_gate_open', {}),
                                 state: await call('tovra_signin_state', {})});
        """, tag="other"), host="sub.tovra.ir")
        self.start_shell()

        for address in OWN_ADDRESSES:
            with self.subTest(address=address):
                report = self.standin.wait_report(
                    lambda body: body.get("kind") == "own" and body["href"] == address, timeout=60)
                self.assertEqual(report["gate"], {"ok": None})
                self.assertEqual(report["ready"], {"ok": None})
                self.assertIn("ok", report["state"])
                self.assertIn(report["location"], ("error 2", "position"))
        other = self.standin.wait_report(lambda body: body.get("kind") == "own" and body["href"] == OTHER_HOST,
                                         timeout=60)
        self.assertIn("err", other["gate"])
        self.assertIn("err", other["state"])


# Addresses a page may hand to tovra_open_window, and the path the stand-in
# sees for the admitted ones (None: refused).
OPEN_CASES = [
    (SITE + "/w/q?filter[a]=1", "/w/q"),
    (SITE + "/w/a b", "/w/a%20b"),
    (SITE + "/w/\u0645\u0648\u0627\u062f", "/w/%D9%85%D9%88%D8%A7%D8%AF"),
    ("https:app.tovra.ir/w/no-slashes", "/w/no-slashes"),
    ("https://app.tovra.ir\\w\\backslash", "/w/backslash"),
    ("https://\uff41\uff50\uff50.\uff54\uff4f\uff56\uff52\uff41.\uff49\uff52/w/full-width", "/w/full-width"),
    ("https://app.tov\tra.ir/w/tab", "/w/tab"),
    ("  https://APP.tovra.IR:443/w/spaced  ", "/w/spaced"),
    ("https://%61pp.tovra.ir/w/encoded", "/w/encoded"),
    ("https://app.tovra.ir./w/r-trailing-dot", None),
    ("https://\u0430pp.tovra.ir/w/r-cyrillic", None),
    ("https://app.tovra.ir@evil.example/w/r-userinfo", None),
    ("https://evil.example\\@app.tovra.ir/w/r-backslash", None),
    ("https://app.tovra.ir%2Eevil.example/w/r-encoded-dot", None),
    ("http:app.tovra.ir/w/r-http", None),
    ("wss://app.tovra.ir/w/r-wss", None),
    ("https://app tovra.ir/w/r-space", None),
    ("https://[app.tovra.ir]/w/r-brackets", None),
    ("https://app.tovra.ir:99999/w/r-port", None),
    ("https://app.\u200dtovra.ir/w/r-joiner", None),
    ("https://app.tovra.ir%zz/w/r-percent", None),
    ("https:", None),
]


@NEEDS_X
class OpenWindowAddressTest(WindowCase):

    def test_admits_exactly_what_the_engine_reads_as_the_service_host(self):
        main = self.start_driven_shell()
        inputs = [address for address, _ in OPEN_CASES]
        # The engine's own reading of every input, in the page that opens them.
        engine = main.run(f"""
            return {json.dumps(inputs)}.map(s => {{
              try {{ const u = new URL(s); return [u.href, u.protocol, u.hostname]; }} catch (e) {{ return null; }}
            }});
        """)
        for index, ((address, path), reading) in enumerate(zip(OPEN_CASES, engine)):
            with self.subTest(address=address):
                if reading is None:
                    expected = {"err": BAD}
                elif reading[1] == "https:" and reading[2] == "app.tovra.ir":
                    expected = {"ok": None}
                else:
                    expected = {"err": FOREIGN}
                self.assertEqual(expected == {"ok": None}, path is not None, f"table and engine disagree: {reading}")
                before = set(find_windows(pid=self.shell.pid))
                reply = main.call("tovra_open_window", {"url": address, "label": f"tovra-battle-{index}",
                                                        "width": 480, "height": 360})
                self.assertEqual(reply, expected)
                if path is None:
                    continue
                # The new window shows the engine's normal form of the address.
                report = self.standin.wait_report(
                    lambda body: body.get("kind") == "load" and body["href"] == reading[0], timeout=60)
                self.assertEqual(report["href"], reading[0])
                eventually(lambda: set(find_windows(pid=self.shell.pid)) - before, lambda new: len(new) == 1,
                           f"window for {address}")
        requested = {r["path"] for r in self.standin.requests()}
        self.assertFalse({p for p in requested if p.startswith("/w/r-")}, "a refused address was loaded")


if __name__ == "__main__":
    unittest.main()
