#!/usr/bin/env python3
"""Round trip of a page's call to the UI process: the shell against a bare
WebKitGTK program and against pywebview.

Runs inside tests/harness/sandbox.sh (stand-in, X server, Secret Service):

    tests/harness/sandbox.sh python3 bench/ipc/run.py \
        --shell BUILD/src/tovra_materials --bare BUILD/bench/ipc/bare_roundtrip

Every program opens the same page of the stand-in. The page makes WARMUP
uncounted calls, then CALLS sequential calls, each awaited before the next,
timing each with performance.now(), and reports the times. The page is served
cross-origin isolated (COOP and COEP headers): only then does the engine give
performance.now() a resolution finer than 1 ms (20 us here).

Rows:
  bare WebKitGTK        bare_roundtrip, script message handler with reply: the floor
  relay (second world)  relay_roundtrip: the same handler reached through a relay
                        script in an isolated world and two DOM events, as the
                        shell's page API reaches it through its carrier; what the
                        engine charges any carrier design, before the shell's work
  shell COMMAND         window.__WEBSHELL__.core.invoke of a synchronous command,
                        one row for each of --commands (plugin:app|version and
                        tovra_app_ready unless told otherwise)
  pywebview (GTK)       Debian's python3-webview, a js_api method (bench/setup.sh
                        installs it)

The rows run in turn, RUNS times each (pywebview PYWEBVIEW_RUNS times with
PYWEBVIEW_CALLS calls: its calls take about 100 ms each); the median and the
99th percentile over all counted calls of a row, and each shell row's ratios
against the others, are printed.
"""

import argparse
import json
import math
import os
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from e2elib import Shell, Standin  # noqa: E402

PAGE_PATH = "/bench/ipc"
PAGE_URL = "https://app.tovra.ir" + PAGE_PATH
SYSTEM_PYTHON = "/usr/bin/python3"
TARGET_MEDIAN_RATIO = 1.15
TARGET_P99_RATIO = 1.3

# Cross-origin isolation gives the page's timer its fine resolution.
PAGE_HEADERS = {"Content-Type": "text/html; charset=utf-8", "Cross-Origin-Opener-Policy": "same-origin",
                "Cross-Origin-Embedder-Policy": "require-corp"}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>ipc benchmark</title></head>
<body><p>ipc benchmark page</p>
<script>
const QUERY = new URLSearchParams(location.search);
const CALLS = +QUERY.get('calls'), WARMUP = +QUERY.get('warmup'), COMMAND = QUERY.get('command');

function later(ms) { return new Promise(done => setTimeout(done, ms)); }

// pywebview puts its api object in place some time after the load event.
async function pywebviewApi() {
  for (let i = 0; i < 600; i++) {
    if (window.pywebview && window.pywebview.api && window.pywebview.api.version) return window.pywebview.api;
    await later(50);
  }
  throw new Error('pywebview api never appeared');
}

async function roundTrip(mech) {
  if (mech === 'shell') return () => window.__WEBSHELL__.core.invoke(COMMAND, {});
  if (mech === 'bare') return () => window.webkit.messageHandlers.bench.postMessage('version');
  if (mech === 'relay') {
    let waiting = null;
    window.addEventListener('relay:reply', e => { const done = waiting; waiting = null; done(e.detail); });
    return () => new Promise(done => {
      waiting = done;
      window.dispatchEvent(new CustomEvent('relay:call', {detail: 'version'}));
    });
  }
  if (mech === 'pywebview') { const api = await pywebviewApi(); return () => api.version(); }
  throw new Error('unknown mechanism ' + mech);
}

window.addEventListener('load', async function () {
  const mech = QUERY.get('mech');
  let body;
  try {
    const call = await roundTrip(mech);
    const first = await call();
    for (let i = 0; i < WARMUP; i++) await call();
    const samples = new Array(CALLS);
    const start = performance.now();
    for (let i = 0; i < CALLS; i++) {
      const t = performance.now();
      await call();
      samples[i] = performance.now() - t;
    }
    body = {kind: 'ipc', mech: mech, first: first, total: performance.now() - start, samples: samples,
            isolated: self.crossOriginIsolated};
  } catch (e) {
    body = {kind: 'ipc', mech: mech, error: String(e && e.message || e)};
  }
  await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                           body: JSON.stringify(body)});
});
</script>
</body></html>
"""


def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[rank - 1]


class Row:
    def __init__(self, label, mech, command, runs, calls, warmup, shell_command="", answer="1.0.0"):
        self.label = label
        self.mech = mech
        self.command = command  # [program, args...]; the page address is appended
        self.runs = runs
        self.calls = calls
        self.warmup = warmup
        self.shell_command = shell_command
        self.answer = answer  # what the first call must answer
        self.samples = []
        self.totals = []

    def median(self):
        return statistics.median(self.samples)

    def p99(self):
        return percentile(self.samples, 0.99)


def run_once(standin, row, page_html, timeout):
    standin.reset()
    standin.route(PAGE_PATH, 200, method="GET", body=page_html, headers=PAGE_HEADERS)
    query = urllib.parse.urlencode({"mech": row.mech, "calls": row.calls, "warmup": row.warmup,
                                    "command": row.shell_command})
    url = f"{PAGE_URL}?{query}"
    program, *args = row.command
    with Shell(*args, url, binary=program) as proc:
        deadline = time.monotonic() + timeout
        while True:
            found = standin.reports(kind="ipc")
            if found:
                break
            if proc.proc.poll() is not None or time.monotonic() > deadline:
                tail = "\n".join(proc.lines()[-15:])
                raise SystemExit(f"{row.label}: no result (exit {proc.proc.poll()}); stderr:\n{tail}")
            time.sleep(0.1)
    report = found[0]
    if "error" in report:
        raise SystemExit(f"{row.label}: {report['error']}")
    if report["first"] != row.answer:
        raise SystemExit(f"{row.label}: the call answered {report['first']!r}, not {row.answer!r}")
    if not report["isolated"]:
        raise SystemExit(f"{row.label}: the page is not cross-origin isolated; its timer is too coarse")
    row.samples += report["samples"]
    row.totals.append(report["total"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.environ.get("TOVRA_BUILD_DIR", "")
    parser.add_argument("--shell", default=os.environ.get("TOVRA_BIN") or os.path.join(build, "src", "tovra_materials"))
    parser.add_argument("--bare", default=os.path.join(build, "bench", "ipc", "bare_roundtrip"))
    parser.add_argument("--relay", help="relay_roundtrip (default: beside --bare)")
    parser.add_argument("--commands", default="plugin:app|version,tovra_app_ready",
                        help="the shell's synchronous commands, one row each (comma-separated: "
                             "plugin:app|version, tovra_app_ready, tts_available)")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pywebview-runs", type=int, default=1)
    parser.add_argument("--pywebview-calls", type=int, default=200)
    parser.add_argument("--no-pywebview", action="store_true", help="leave out the pywebview row")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for one run of one row")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()

    options.relay = options.relay or os.path.join(os.path.dirname(os.path.abspath(options.bare)), "relay_roundtrip")
    for path in (options.shell, options.bare, options.relay):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"not built: {path}")
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run me inside tests/harness/sandbox.sh")

    answers = {"plugin:app|version": "1.0.0", "tovra_app_ready": None, "tts_available": True}
    rows = [Row("bare WebKitGTK", "bare", [options.bare], options.runs, options.calls, options.warmup),
            Row("relay (second world)", "relay", [options.relay], options.runs, options.calls, options.warmup)]
    for command in options.commands.split(","):
        rows.append(Row(f"shell {command}", "shell", [options.shell], options.runs, options.calls, options.warmup,
                        shell_command=command, answer=answers.get(command)))
    if not options.no_pywebview:
        rows.append(Row("pywebview (GTK)", "pywebview", [SYSTEM_PYTHON, os.path.join(HERE, "pywebview_roundtrip.py")],
                        options.pywebview_runs, options.pywebview_calls, min(options.warmup, 20)))

    standin = Standin()
    for run in range(max(row.runs for row in rows)):
        for row in rows:
            if run < row.runs:
                run_once(standin, row, PAGE, options.timeout)
        print(f"run {run + 1} done", file=sys.stderr)

    print(f"{options.calls} sequential calls a run after {options.warmup} warm-up calls "
          f"(pywebview: {options.pywebview_calls})")
    print(f"{'row':<30} {'runs':>4} {'median ms':>10} {'p99 ms':>10} {'mean ms':>10}")
    figures = {"calls": options.calls, "warmup": options.warmup, "rows": {}}
    for row in rows:
        mean = sum(row.totals) / (len(row.totals) * row.calls)
        figures["rows"][row.label] = {"runs": row.runs, "median_ms": row.median(), "p99_ms": row.p99(),
                                      "mean_ms": mean}
        print(f"{row.label:<30} {row.runs:>4} {row.median():>10.3f} {row.p99():>10.3f} {mean:>10.3f}")
    bare, relay = rows[0], rows[1]
    pywebview = rows[-1] if not options.no_pywebview else None
    print(f"relay / bare: median {relay.median() / bare.median():.3g}  p99 {relay.p99() / bare.p99():.3g}  "
          f"mean {statistics.mean(relay.samples) / statistics.mean(bare.samples):.3g}")
    for row in rows:
        if row.mech != "shell":
            continue
        median, p99 = row.median() / bare.median(), row.p99() / bare.p99()
        verdict = "ok" if median <= TARGET_MEDIAN_RATIO and p99 <= TARGET_P99_RATIO else "MISSED"
        print(f"{row.label} / bare: median {median:.3g}  p99 {p99:.3g}  "
              f"(targets {TARGET_MEDIAN_RATIO} and {TARGET_P99_RATIO}: {verdict})")
        print(f"{row.label} / relay: median {row.median() / relay.median():.3g}  p99 {row.p99() / relay.p99():.3g}  "
              f"mean {statistics.mean(row.samples) / statistics.mean(relay.samples):.3g}")
        if pywebview:
            print(f"{row.label} / pywebview: median {row.median() / pywebview.median():.3g}  (target below 1)")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(figures, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
