"""The layer's own commands (plugin:NAME|COMMAND) called from the main window's
own page: application data, events between pages and windows, path helpers,
window and web-view queries, and the plugins that answer "not supported".

One page runs a table of calls and reports every reply; a second window
(tovra-battle-2, admitted like the main window) takes part in the event checks.
"""

import functools
import json
import os
import unittest

import e2elib
from e2elib import CALL_JS as BASE_CALL_JS, E2ETestCase

PANEL_PATH = "/app/materials"

CALL_JS = BASE_CALL_JS + """
async function runTable(calls) {
  const replies = [];
  for (const [name, args] of calls) replies.push(await call(name, args));
  return replies;
}
function later(ms) { return new Promise(done => setTimeout(done, ms)); }
// The first event `name` seen by this page, or null after `ms`.
function nextEvent(name, ms) {
  return new Promise(done => {
    window.__WEBSHELL__.event.listen(name, e => done(e));
    setTimeout(() => done(null), ms);
  });
}
"""

script_page = functools.partial(e2elib.script_page, call_js=CALL_JS)


def arg_error(key, command, what):
    return {"err": f"invalid args `{key}` for command `{command}`: {what}"}


HOME = os.environ.get("HOME", "")

# (command, args, expected reply) in the order the page makes the calls.
TABLE = [
    ("plugin:app|name", {}, {"ok": "Tovra-materials"}),
    ("plugin:app|version", {}, {"ok": "1.0.0"}),
    ("plugin:app|identifier", {}, {"ok": "ir.tovra.desktop.materials"}),
    ("plugin:app|supports_multiple_windows", {}, {"ok": True}),
    ("plugin:app|bundle_type", {}, {"ok": None}),
    ("plugin:path|join", {"paths": ["a", "b", "../c"]}, {"ok": "a/c"}),
    ("plugin:path|join", {"paths": ["/x/", "/y", "z/"]}, {"ok": "/x/y/z/"}),
    ("plugin:path|join", {"paths": []}, {"ok": "."}),
    ("plugin:path|join", {"paths": ["a", 1]},
     arg_error("paths", "plugin:path|join", "expected an array of strings")),
    ("plugin:path|join", {}, arg_error("paths", "plugin:path|join", "missing required key")),
    ("plugin:path|basename", {"path": "/x/y.txt"}, {"ok": "y.txt"}),
    ("plugin:path|basename", {"path": "/x/y.txt", "ext": ".txt"}, {"ok": "y"}),
    ("plugin:path|basename", {"path": "/x/y/"}, {"ok": "y"}),
    ("plugin:path|basename", {}, arg_error("path", "plugin:path|basename", "missing required key")),
    ("plugin:path|basename", {"path": 5}, arg_error("path", "plugin:path|basename", "expected a string")),
    ("plugin:path|dirname", {"path": "/x/y/z.txt"}, {"ok": "/x/y"}),
    ("plugin:path|dirname", {"path": "/x/y/"}, {"ok": "/x"}),
    ("plugin:path|dirname", {"path": "z"}, {"ok": "."}),
    ("plugin:path|extname", {"path": "/x/a.tar.gz"}, {"ok": "gz"}),
    ("plugin:path|extname", {"path": "/x/.profile"}, {"ok": ""}),
    ("plugin:path|is_absolute", {"path": "/x"}, {"ok": True}),
    ("plugin:path|is_absolute", {"path": "x/y"}, {"ok": False}),
    ("plugin:path|normalize", {"path": "/a/./b/../c"}, {"ok": "/a/c"}),
    ("plugin:path|resolve_directory", {"directory": "home", "path": "a/../b"}, {"ok": HOME + "/b"}),
    ("plugin:path|resolve_directory", {"directory": "nowhere"}, {"err": "unknown base directory `nowhere`"}),
    ("plugin:window|inner_size", {}, {"ok": {"width": 1280, "height": 800}}),
    ("plugin:webview|webview_size", {}, {"ok": {"width": 1280, "height": 800}}),
    ("plugin:window|is_maximized", {}, {"ok": False}),
    ("plugin:window|is_fullscreen", {}, {"ok": False}),
    ("plugin:window|is_visible", {}, {"ok": True}),
    ("plugin:window|is_decorated", {}, {"ok": True}),
    ("plugin:window|title", {}, {"ok": "Material Science"}),
    ("plugin:window|scale_factor", {}, {"ok": 1}),
    ("plugin:window|title", {"label": "tovra-battle-2"}, {"ok": "second window"}),
    ("plugin:window|inner_size", {"label": "tovra-battle-2"}, {"ok": {"width": 640, "height": 480}}),
    ("plugin:window|title", {"label": "nope"}, {"err": "window `nope` not found"}),
    ("plugin:window|get_all_windows", {}, {"ok": ["main", "tovra-battle-2"]}),
    ("plugin:window|monitor_from_point", {"x": 100, "y": 100},
     {"ok": {"name": "screen", "size": {"width": 1920, "height": 1080}, "position": {"x": 0, "y": 0}, "scaleFactor": 1}}),
    ("plugin:window|monitor_from_point", {"x": 5000, "y": 5000},
     {"ok": {"name": "screen", "size": {"width": 1920, "height": 1080}, "position": {"x": 0, "y": 0}, "scaleFactor": 1}}),
    ("plugin:window|monitor_from_point", {"x": "left"}, {"err": "invalid args `x` for command `plugin:window|monitor_from_point`: expected a number"}),
    ("plugin:webview|get_all_webviews", {}, {"ok": ["main", "tovra-battle-2"]}),
    ("plugin:webview|internal_toggle_devtools", {}, {"err": "developer tools are not supported"}),
    ("plugin:menu|new", {}, {"err": "plugin:menu|new is not supported by this application"}),
    ("plugin:tray|new", {}, {"err": "plugin:tray|new is not supported by this application"}),
    ("plugin:image|new", {"rgba": [], "width": 0, "height": 0},
     {"err": "plugin:image|new is not supported by this application"}),
    ("plugin:resources|close", {"rid": 1}, {"err": "plugin:resources|close is not supported by this application"}),
    ("plugin:event|emit", {}, arg_error("event", "plugin:event|emit", "missing required key")),
    ("plugin:event|emit_to", {"event": "x"}, arg_error("target", "plugin:event|emit_to", "missing required key")),
    ("plugin:event|unlisten", {"event": "x", "eventId": 1}, {"ok": None}),
]


class CoreCommandsTest(E2ETestCase):

    def test_core_commands_from_the_own_page(self):
        # The second window listens, says it is ready through an event of its
        # own, and reports what reached it.
        self.standin.page("/core/second", script_page("""
      const everyone = nextEvent('to-everyone', 20000);
      const targeted = nextEvent('to-second', 20000);
      await call('plugin:event|emit', {event: 'second-ready', payload: null});
      return {everyone: await everyone, targeted: await targeted};
""", tag="second"), host="app.tovra.ir")
        calls = [[name, args] for name, args, _expected in TABLE]
        self.standin.page(PANEL_PATH, script_page(f"""
      const ready = nextEvent('second-ready', 20000);
      const opened = await call('tovra_open_window', {{url: 'https://app.tovra.ir/core/second',
          label: 'tovra-battle-2', title: 'second window', width: 640, height: 480}});
      await ready;
      const table = await runTable({json.dumps(calls)});
      const own = nextEvent('to-everyone', 20000);
      const notHere = nextEvent('to-second', 1500);
      const emit = await call('plugin:event|emit', {{event: 'to-everyone', payload: {{n: 1, s: 'ش'}}}});
      const emitTo = await call('plugin:event|emit_to', {{target: {{label: 'tovra-battle-2'}}, event: 'to-second',
                                                          payload: [2]}});
      const listen = await call('plugin:event|listen', {{event: 'to-everyone'}});
      const toggle = await call('plugin:window|internal_toggle_maximize', {{}});
      let maximized = null;
      for (let i = 0; i < 100 && !(maximized && maximized.ok); i++) {{
        await later(50);
        maximized = await call('plugin:window|is_maximized', {{}});
      }}
      return {{opened, table, emit, emitTo, own: await own, notHere: await notHere, listen, toggle, maximized}};
""", tag="main"), host="app.tovra.ir")
        self.start_shell()
        value = self.standin.wait_report(lambda b: b["tag"] == "main", timeout=60)["value"]
        self.assertEqual(value["opened"], {"ok": None}, value)
        for (name, args, expected), reply in zip(TABLE, value["table"]):
            with self.subTest(command=name, args=args):
                self.assertEqual(reply, expected)

        self.assertEqual((value["emit"], value["emitTo"]), ({"ok": None}, {"ok": None}))
        self.assertEqual(value["own"]["event"], "to-everyone")
        self.assertEqual(value["own"]["payload"], {"n": 1, "s": "ش"})
        self.assertIsInstance(value["own"]["id"], int)
        self.assertIsNone(value["notHere"], "emit_to reached a window it was not sent to")
        self.assertIsInstance(value["listen"]["ok"], int)
        self.assertEqual((value["toggle"], value["maximized"]), ({"ok": None}, {"ok": True}))

        second = self.standin.wait_report(lambda b: b["tag"] == "second", timeout=30)["value"]
        self.assertEqual(second["everyone"]["payload"], {"n": 1, "s": "ش"})
        self.assertEqual((second["targeted"]["event"], second["targeted"]["payload"]), ("to-second", [2]))


if __name__ == "__main__":
    unittest.main()
