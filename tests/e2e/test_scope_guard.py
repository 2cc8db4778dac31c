"""The scope guard in the real main window: a window that strays onto the
service's launcher page is sent back to the start address, at most three times
in a row.

The pages below report to the stand-in. Each report carries the guard's bounce
record from session storage and whether the guard wrote it during this very
page load (the guard runs at document start, before any script of the page, and
writes the record just before it leaves), so a page can tell that it stayed.
"""

import json
import unittest
from urllib.parse import urlsplit

from e2elib import PANEL_ADDRESS, E2ETestCase

SITE = "https://app.tovra.ir"
PANEL_PATH = urlsplit(PANEL_ADDRESS).path
PANEL_QUERY = urlsplit(PANEL_ADDRESS).query


def script_page(js, title="guard test"):
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>{title}</title></head><body>
<script>
function bounceRecord() {{
  var text = sessionStorage.getItem('tovra.scope.bounce');
  var record = text === null ? null : JSON.parse(text);
  // Written by the guard during this load when newer than the navigation's start.
  var fresh = !!record && record.t >= Math.floor(performance.timeOrigin);
  return {{record: record, written_now: fresh}};
}}
function report(kind, extra) {{
  var body = Object.assign({{kind: kind, href: location.href, referrer: document.referrer}}, bounceRecord(), extra || {{}});
  return fetch('/_report', {{method: 'POST', headers: {{'content-type': 'application/json'}},
                             body: JSON.stringify(body), keepalive: true}});
}}
function later(ms) {{ return new Promise(function (done) {{ setTimeout(done, ms); }}); }}
{js}
</script>
</body></html>
"""


class ScopeGuardTest(E2ETestCase):

    def panel_loads(self):
        return [r for r in self.standin.requests(path=PANEL_PATH, host="app.tovra.ir") if r["method"] == "GET"]

    def launcher_loads(self):
        return [r for r in self.standin.requests(path="/", host="app.tovra.ir") if r["method"] == "GET"]

    def test_launcher_page_is_sent_back_to_the_start_address(self):
        # The panel leaves for the launcher once per tab.
        self.standin.page(PANEL_PATH, script_page("""
window.addEventListener('load', async function () {
  var first = sessionStorage.getItem('test.left') === null;
  await report('panel', {first: first});
  if (first) { sessionStorage.setItem('test.left', '1'); location.href = '/'; }
});
"""), host="app.tovra.ir")
        self.start_shell()

        back = self.standin.wait_report(lambda b: b["kind"] == "panel" and not b["first"])
        self.assertEqual(back["href"], PANEL_ADDRESS)
        self.assertEqual(back["referrer"], SITE + "/")
        self.assertEqual(back["record"]["n"], 1)

        self.assertEqual(len(self.launcher_loads()), 1)
        loads = self.panel_loads()
        self.assertEqual(len(loads), 2)
        self.assertEqual(loads[1]["query"], PANEL_QUERY)

    def test_own_panel_sub_path_is_left_alone(self):
        # Reached from the launcher page, which the guard leaves alone here
        # because its address carries a sign-in parameter.
        self.standin.page(PANEL_PATH, script_page("""
window.addEventListener('load', async function () {
  await report('panel');
  location.href = '/?next=' + encodeURIComponent('/app/materials/x');
});
"""), host="app.tovra.ir")
        self.standin.page("/", script_page("""
window.addEventListener('load', async function () {
  await report('launcher');
  location.href = new URLSearchParams(location.search).get('next');
});
"""), host="app.tovra.ir")
        self.standin.page("/app/materials/x", script_page("""
window.addEventListener('load', async function () {
  await later(500);
  await report('sub');
});
"""), host="app.tovra.ir")
        self.start_shell()

        sub = self.standin.wait_report(lambda b: b["kind"] == "sub")
        self.assertEqual(sub["href"], SITE + "/app/materials/x")
        self.assertEqual(urlsplit(sub["referrer"]).path, "/")
        self.assertIsNone(sub["record"])
        launcher = self.standin.reports(kind="launcher")
        self.assertEqual(len(launcher), 1)
        self.assertIsNone(launcher[0]["record"])
        self.assertEqual(len(self.panel_loads()), 1)

    def test_fourth_bounce_within_15_seconds_does_not_happen(self):
        # The panel always leaves for the launcher; only the guard's limit ends the loop.
        self.standin.page(PANEL_PATH, script_page("""
window.addEventListener('load', async function () {
  await report('panel');
  location.href = '/';
});
"""), host="app.tovra.ir")
        self.standin.page("/", script_page("""
window.addEventListener('load', async function () {
  await later(500);
  await report('launcher');
});
"""), host="app.tovra.ir")
        self.start_shell()

        stayed = self.standin.wait_report(lambda b: b["kind"] == "launcher" and not b["written_now"], timeout=60)
        self.assertEqual(stayed["href"], SITE + "/")
        self.assertEqual(stayed["record"]["n"], 3)
        # The start, then three bounces back.
        self.assertEqual(len(self.panel_loads()), 4)
        self.assertEqual(len(self.launcher_loads()), 4)
        panels = self.standin.reports(kind="panel")
        self.assertEqual([p["record"] and p["record"]["n"] for p in panels], [None, 1, 2, 3],
                         json.dumps(panels))


if __name__ == "__main__":
    unittest.main()
