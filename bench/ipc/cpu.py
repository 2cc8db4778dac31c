#!/usr/bin/env python3
"""CPU time of the UI process and the web process per round trip, for one row of run.py.

Runs inside tests/harness/sandbox.sh:

    tests/harness/sandbox.sh python3 bench/ipc/cpu.py MECH [--command NAME] [--program PATH]
        [--calls 20000] [--perf DIR]

MECH is bare, relay or shell (the rows of run.py; --command picks the shell's
command, plugin:app|version unless told otherwise). The page makes CALLS calls
after its warm-up; both processes' user and system time from its first call
to its report is divided by the calls. With --perf, `perf record -g` samples
both processes meanwhile into DIR/ui-MECH.data and DIR/web-MECH.data.
"""

import argparse
import os
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import run as bench  # noqa: E402
from proc_cpu import cpu_seconds, perf_recording, web_process  # noqa: E402
from e2elib import Shell, Standin  # noqa: E402

PROGRAMS = {"bare": "bench/ipc/bare_roundtrip", "relay": "bench/ipc/relay_roundtrip", "shell": "src/tovra_materials"}
# The page reports once the warm-up is over, so the count starts there.
READY = """    for (let i = 0; i < WARMUP; i++) await call();
    await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                             body: JSON.stringify({kind: 'warm'})});
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mech", choices=sorted(PROGRAMS))
    parser.add_argument("--command", default="plugin:app|version")
    parser.add_argument("--program", help="the program (default: the row's in ./build)")
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--perf", help="record perf profiles into this folder")
    options = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")
    program = os.path.abspath(options.program or os.path.join(HERE, "..", "..", "build", PROGRAMS[options.mech]))
    page = bench.PAGE.replace("    for (let i = 0; i < WARMUP; i++) await call();\n", READY, 1)

    standin = Standin()
    standin.reset()
    standin.route(bench.PAGE_PATH, 200, method="GET", body=page, headers=bench.PAGE_HEADERS)
    query = urllib.parse.urlencode({"mech": options.mech, "calls": options.calls, "warmup": 300,
                                    "command": options.command})
    with Shell(f"{bench.PAGE_URL}?{query}", binary=program) as shell:
        while not standin.reports(kind="warm"):
            time.sleep(0.01)
        web = web_process(shell.pid)
        before = (cpu_seconds(shell.pid), cpu_seconds(web))
        with perf_recording(options.perf, options.mech, (("ui", shell.pid), ("web", web)), call_graph=True):
            while not standin.reports(kind="ipc"):
                time.sleep(0.01)
            after = (cpu_seconds(shell.pid), cpu_seconds(web))
    report = standin.reports(kind="ipc")[0]
    if "error" in report:
        raise SystemExit(report["error"])
    calls = options.calls
    print(f"{options.mech} {options.command if options.mech == 'shell' else ''}: median "
          f"{statistics.median(report['samples']):.3f} ms, mean {report['total'] / calls:.4f} ms; CPU a call: "
          f"UI process {(after[0] - before[0]) / calls * 1e6:.1f} us, web process {(after[1] - before[1]) / calls * 1e6:.1f} us")


if __name__ == "__main__":
    main()
