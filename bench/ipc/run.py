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
  bare custom scheme    bare_roundtrip, a POST to a custom URI scheme answered at
                        once: the transport the shell's channel rides on
  tovra_materials       window.__WEBSHELL__.core.invoke of a synchronous command
                        (plugin:app|version unless --command says otherwise)
  pywebview (GTK)       Debian's python3-webview, a js_api method

The rows run in turn, RUNS times each (pywebview PYWEBVIEW_RUNS times: its
calls take about 100 ms each); the median and the 99th percentile over all
counted calls of a row, and the shell's ratios against the others, are printed.
"""

import argparse
import json
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from e2elib import Shell, Standin  # noqa: E402

PAGE_PATH = "/bench/ipc"
PAGE_URL = "https://app.tovra.ir" + PAGE_PATH
SYSTEM_PYTHON = "/usr/bin/python3"
TARGET_BARE_RATIO = 1.3

# Cross-origin isolation gives the page's timer its fine resolution.
PAGE_HEADERS = {"Content-Type": "text/html; charset=utf-8", "Cross-Origin-Opener-Policy": "same-origin",
                "Cross-Origin-Embedder-Policy": "require-corp"}

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>ipc benchmark</title></head>
<body><p>ipc benchmark page</p>
<script>
const CALLS = %(calls)d, WARMUP = %(warmup)d, COMMAND = %(command)s;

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
  if (mech === 'bare-scheme')
    return () => fetch('bench-ipc://localhost/version', {method: 'POST', body: '{"args":{}}', cache: 'no-store'})
      .then(reply => reply.json());
  if (mech === 'pywebview') { const api = await pywebviewApi(); return () => api.version(); }
  throw new Error('unknown mechanism ' + mech);
}

window.addEventListener('load', async function () {
  const mech = new URLSearchParams(location.search).get('mech');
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
    def __init__(self, label, mech, command, runs):
        self.label = label
        self.mech = mech
        self.command = command  # [program, args...]; the page address is appended
        self.runs = runs
        self.samples = []
        self.totals = []

    def median(self):
        return statistics.median(self.samples)

    def p99(self):
        return percentile(self.samples, 0.99)


def run_once(standin, row, page_html, timeout):
    standin.reset()
    standin.route(PAGE_PATH, 200, method="GET", body=page_html, headers=PAGE_HEADERS)
    url = f"{PAGE_URL}?mech={row.mech}"
    program, *args = row.command
    with Shell(*args, url, binary=program) as proc:
        deadline = time.monotonic() + timeout
        while True:
            found = [r for r in standin.reports(kind="ipc") if r.get("mech") == row.mech]
            if found:
                break
            if proc.proc.poll() is not None or time.monotonic() > deadline:
                tail = "\n".join(proc.lines()[-15:])
                raise SystemExit(f"{row.label}: no result (exit {proc.proc.poll()}); stderr:\n{tail}")
            time.sleep(0.1)
    report = found[0]
    if "error" in report:
        raise SystemExit(f"{row.label}: {report['error']}")
    if report["first"] != "1.0.0":
        raise SystemExit(f"{row.label}: the call answered {report['first']!r}, not \"1.0.0\"")
    if not report["isolated"]:
        raise SystemExit(f"{row.label}: the page is not cross-origin isolated; its timer is too coarse")
    row.samples += report["samples"]
    row.totals.append(report["total"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.environ.get("TOVRA_BUILD_DIR", "")
    parser.add_argument("--shell", default=os.environ.get("TOVRA_BIN") or os.path.join(build, "src", "tovra_materials"))
    parser.add_argument("--bare", default=os.path.join(build, "bench", "ipc", "bare_roundtrip"))
    parser.add_argument("--command", default="plugin:app|version",
                        help="the shell's synchronous command (plugin:app|version or tts_available)")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pywebview-runs", type=int, default=1)
    parser.add_argument("--no-pywebview", action="store_true", help="leave out the pywebview row")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for one run of one row")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()

    for path in (options.shell, options.bare):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"not built: {path}")
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run me inside tests/harness/sandbox.sh")

    page_html = PAGE % {"calls": options.calls, "warmup": options.warmup,
                        "command": json.dumps(options.command)}
    rows = [Row("bare WebKitGTK", "bare", [options.bare], options.runs),
            Row("bare custom scheme", "bare-scheme", [options.bare], options.runs),
            Row("tovra_materials", "shell", [options.shell], options.runs)]
    if not options.no_pywebview:
        rows.append(Row("pywebview (GTK)", "pywebview", [SYSTEM_PYTHON, os.path.join(HERE, "pywebview_roundtrip.py")],
                        options.pywebview_runs))

    standin = Standin()
    for run in range(max(row.runs for row in rows)):
        for row in rows:
            if run < row.runs:
                run_once(standin, row, page_html, options.timeout)
        print(f"run {run + 1} done", file=sys.stderr)

    print(f"{options.calls} sequential calls a run after {options.warmup} warm-up calls; "
          f"shell command {options.command}")
    print(f"{'row':<20} {'runs':>4} {'median ms':>10} {'p99 ms':>10} {'mean ms':>10}")
    figures = {"calls": options.calls, "warmup": options.warmup, "command": options.command, "rows": {}}
    for row in rows:
        mean = sum(row.totals) / (len(row.totals) * options.calls)
        figures["rows"][row.mech] = {"runs": row.runs, "median_ms": row.median(), "p99_ms": row.p99(),
                                     "mean_ms": mean}
        print(f"{row.label:<20} {row.runs:>4} {row.median():>10.3f} {row.p99():>10.3f} {mean:>10.3f}")
    by_mech = {row.mech: row for row in rows}
    shell = by_mech["shell"]
    for mech, target in [("bare", f"target at most {TARGET_BARE_RATIO}"), ("bare-scheme", "the fallback transport"),
                         ("pywebview", "target below 1")]:
        if mech not in by_mech:
            continue
        other = by_mech[mech]
        print(f"shell / {mech + ':':<13} median {shell.median() / other.median():6.3g}  "
              f"p99 {shell.p99() / other.p99():6.3g}  ({target})")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(figures, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
