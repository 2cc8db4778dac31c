"""Web permissions of the main window: location and camera/microphone only for
pages on the start address's host, everything else denied.

The X server has no location device, so a location request that the shell
allows ends in POSITION_UNAVAILABLE (code 2, or a position should one appear)
and a denied one in PERMISSION_DENIED (code 1): the page tells the two apart.
Camera and microphone cannot be told apart here: without capture devices the
engine fails getUserMedia before it asks for permission.
"""

import subprocess
import time
import unittest

from e2elib import E2ETestCase, activate, wait_window, window_geometry

PANEL_PATH = "/app/materials"


def script_page(js):
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>permission test</title>
<style>html, body, button {{ margin: 0; width: 100%; height: 100%; }}</style></head>
<body><button id="ask">ask</button>
<script>
function report(kind, extra) {{
  var body = Object.assign({{kind: kind, href: location.href, host: location.host}}, extra || {{}});
  return fetch('/_report', {{method: 'POST', headers: {{'content-type': 'application/json'}},
                             body: JSON.stringify(body), keepalive: true}});
}}
function locate() {{
  return new Promise(function (done) {{
    navigator.geolocation.getCurrentPosition(
      function () {{ done('position'); }},
      function (error) {{ done('error ' + error.code); }},
      {{timeout: 15000, maximumAge: 0}});
  }});
}}
{js}
</script>
</body></html>
"""


class PermissionTest(E2ETestCase):

    def test_location_allowed_on_own_host_and_denied_on_another(self):
        self.standin.page(PANEL_PATH, script_page("""
window.addEventListener('load', async function () {
  await report('location', {outcome: await locate()});
  location.href = 'https://sub.tovra.ir/where';
});
"""), host="app.tovra.ir")
        self.standin.page("/where", script_page("""
window.addEventListener('load', async function () {
  await report('location', {outcome: await locate()});
});
"""), host="sub.tovra.ir")
        self.start_shell()

        own = self.standin.wait_report(lambda b: b["kind"] == "location" and b["host"] == "app.tovra.ir", timeout=40)
        other = self.standin.wait_report(lambda b: b["kind"] == "location" and b["host"] == "sub.tovra.ir", timeout=40)
        self.assertIn(own["outcome"], ("error 2", "position"))
        self.assertEqual(other["outcome"], "error 1")

    def test_notification_request_denied_on_own_host(self):
        # The engine only asks for a notification permission on a user gesture;
        # without one it answers "denied" on its own and the permission stays
        # "default". A real click lets the request reach the shell, which
        # answers it: the permission then reads "denied" as well.
        self.standin.page(PANEL_PATH, script_page("""
var asked = false;
document.getElementById('ask').addEventListener('click', async function () {
  if (asked) return;
  asked = true;
  var result;
  try { result = await Notification.requestPermission(); } catch (e) { result = 'threw ' + e; }
  await report('notification', {result: result, permission: Notification.permission});
});
window.addEventListener('load', function () {
  report('ready', {permission: Notification.permission});
});
"""), host="app.tovra.ir")
        shell = self.start_shell()

        ready = self.standin.wait_report(lambda b: b["kind"] == "ready")
        self.assertEqual(ready["permission"], "default")
        window = wait_window(pid=shell.pid)
        activate(window)
        geometry = window_geometry(window)
        x, y = geometry["width"] // 2, geometry["height"] // 2
        deadline = time.monotonic() + 30
        answer = None
        while answer is None and time.monotonic() < deadline:
            subprocess.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1"],
                           check=True, timeout=10)
            answers = self.standin.reports(kind="notification")
            if answers:
                answer = answers[0]
                break
            time.sleep(1)
        if answer is None:
            answer = self.standin.wait_report(lambda b: b["kind"] == "notification", timeout=5)
        self.assertEqual(answer["host"], "app.tovra.ir")
        self.assertEqual(answer["result"], "denied")
        self.assertEqual(answer["permission"], "denied")


if __name__ == "__main__":
    unittest.main()
