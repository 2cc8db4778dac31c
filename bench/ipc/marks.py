#!/usr/bin/env python3
"""Where the time of one round trip goes in the web process, from page-side
marks, for the rows of run.py that cross the isolated world (relay, shell).

Runs inside tests/harness/sandbox.sh:

    tests/harness/sandbox.sh python3 bench/ipc/marks.py [--shell PATH] [--relay PATH]
        [--command NAME] [--calls 20000] [--runs 3]

The page listens to the call's and the reply's DOM events itself, after the
layer's scripts (listeners run in the order they were added, whatever their
world), and takes each event's timeStamp (when it was made) and the time its
own listener ran:

  page API    the call's event made, from the call's start (the page API's work)
  to carrier  the page's own call listener, from the event's making: the
              dispatch and the carrier's work before it posts the message
  UI trip     the reply's event made, from there: the message, the UI process
              and the reply back to the carrier, and the carrier's work on it
  to page     the page's own reply listener, from the reply event's making:
              the dispatch and the page API's work on the reply
  resume      the awaiting code runs again, from there

The page's timer counts in steps of 20 us, so one call's figures are coarse;
their means over many calls are not.
"""

import argparse
import os
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import run as bench  # noqa: E402
from e2elib import Shell, Standin  # noqa: E402

STAGES = ["page API", "to carrier", "UI trip", "to page", "resume"]

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>ipc marks</title></head>
<body><script>
const QUERY = new URLSearchParams(location.search);
const CALLS = +QUERY.get('calls'), WARMUP = +QUERY.get('warmup'), COMMAND = QUERY.get('command');
const MECH = QUERY.get('mech');
const EVENTS = MECH === 'shell' ? ['webshell:call', 'webshell:reply'] : ['relay:call', 'relay:reply'];
let callMade = 0, callSeen = 0, replyMade = 0, replySeen = 0;
window.addEventListener(EVENTS[0], e => { callMade = e.timeStamp; callSeen = performance.now(); });
window.addEventListener(EVENTS[1], e => { replyMade = e.timeStamp; replySeen = performance.now(); });

function relayCall() {
  return new Promise(done => {
    window.addEventListener('relay:reply', e => done(e.detail), {once: true});
    window.dispatchEvent(new CustomEvent('relay:call', {detail: 'version'}));
  });
}
const call = MECH === 'shell' ? () => window.__WEBSHELL__.core.invoke(COMMAND, {}) : relayCall;

window.addEventListener('load', async function () {
  let body;
  try {
    for (let i = 0; i < WARMUP; i++) await call();
    const sums = [0, 0, 0, 0, 0];
    let total = 0;
    for (let i = 0; i < CALLS; i++) {
      const start = performance.now();
      await call();
      const end = performance.now();
      sums[0] += callMade - start;
      sums[1] += callSeen - callMade;
      sums[2] += replyMade - callSeen;
      sums[3] += replySeen - replyMade;
      sums[4] += end - replySeen;
      total += end - start;
    }
    body = {kind: 'marks', means: sums.map(s => s / CALLS * 1000), total: total / CALLS * 1000};
  } catch (e) {
    body = {kind: 'marks', error: String(e && e.message || e)};
  }
  await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                           body: JSON.stringify(body)});
});
</script></body></html>
"""


def run_once(standin, program, mech, command, calls):
    standin.reset()
    standin.route(bench.PAGE_PATH, 200, method="GET", body=PAGE, headers=bench.PAGE_HEADERS)
    query = urllib.parse.urlencode({"mech": mech, "calls": calls, "warmup": 300, "command": command})
    with Shell(f"{bench.PAGE_URL}?{query}", binary=program) as proc:
        deadline = time.monotonic() + 300
        while not standin.reports(kind="marks"):
            if proc.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"{mech}: no result (exit {proc.proc.poll()})")
            time.sleep(0.05)
    report = standin.reports(kind="marks")[0]
    if "error" in report:
        raise SystemExit(f"{mech}: {report['error']}")
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = os.path.join(HERE, "..", "..", "build")
    parser.add_argument("--shell", default=os.path.join(build, "src", "tovra_materials"))
    parser.add_argument("--relay", default=os.path.join(build, "bench", "ipc", "relay_roundtrip"))
    parser.add_argument("--command", default="plugin:app|version")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    rows = [("relay", options.relay), ("shell", options.shell)]
    results = {mech: [] for mech, _ in rows}
    standin = Standin()
    for _ in range(options.runs):
        for mech, program in rows:
            results[mech].append(run_once(standin, os.path.abspath(program), mech, options.command, options.calls))

    print(f"mean us a call over {options.runs} runs of {options.calls} calls (shell: {options.command})")
    print(f"{'row':<8}" + "".join(f"{stage:>12}" for stage in STAGES) + f"{'total':>10}")
    for mech, _ in rows:
        reports = results[mech]
        means = [sum(r["means"][k] for r in reports) / len(reports) for k in range(len(STAGES))]
        total = sum(r["total"] for r in reports) / len(reports)
        print(f"{mech:<8}" + "".join(f"{m:>12.1f}" for m in means) + f"{total:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
