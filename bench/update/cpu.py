#!/usr/bin/env python3
"""CPU time of each process per installer piece, for one kind of bench/update's rounds.

Runs inside tests/harness/sandbox.sh:

    tests/harness/sandbox.sh python3 bench/update/cpu.py KIND [--shell BUILD/src/tovra_materials]
        [--bare BUILD/bench/ipc/bare_roundtrip] [--rounds 4] [--perf DIR]

KIND is update, baseline or bare (as in run.py). The page makes its pieces,
says so, and then runs ROUNDS rounds of that kind only; the UI process's and
the web process's user and system time over those rounds is divided by the
pieces handed over. With --perf, `perf record` samples both processes over
the rounds into DIR/ui-KIND.data and DIR/web-KIND.data (read them with
`perf report -i FILE --sort dso,sym`).
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import run as bench  # noqa: E402
from proc_cpu import cpu_seconds, perf_recording, web_process  # noqa: E402
from e2elib import Shell, Standin  # noqa: E402

READY = ("\n  await fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},"
         " body: JSON.stringify({tag: 'pieces-ready'})});\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=["update", "baseline", "bare"])
    build = os.path.join(HERE, "..", "..", "build")
    parser.add_argument("--shell", default=os.path.join(build, "src", "tovra_materials"))
    parser.add_argument("--bare", default=os.path.join(build, "bench", "ipc", "bare_roundtrip"))
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--perf", help="record perf profiles into this folder")
    options = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    if options.kind == "bare":
        js = bench.BARE_JS.replace("  const rounds = [];", READY + "  const rounds = [];", 1)
        path, tag, binary, args = bench.BARE_PATH, "update-bare", options.bare, ["https://app.tovra.ir" + bench.BARE_PATH]
    else:
        js = bench.ROUNDS_JS.replace("  const rounds = [];", READY + "  const rounds = [];", 1)
        js = js.replace("const pair = r % 2 === 0 ?", f"const pair = [['{options.kind}', {options.kind}]]; const _ = r % 2 === 0 ?")
        path, tag, binary, args = bench.PAGE_PATH, "update-bench", options.shell, []
    standin = Standin()
    standin.reset()
    standin.page(path, bench.rounds_page(js, options.rounds, tag), host="app.tovra.ir")
    tmp = os.path.join(os.environ["SANDBOX_DIR"], "bench-update")
    os.makedirs(tmp, exist_ok=True)

    with Shell(*args, binary=os.path.abspath(binary), env={"TMPDIR": tmp}) as shell:
        standin.wait_report(lambda body: body.get("tag") == "pieces-ready", timeout=120)
        web = web_process(shell.pid)
        before = (cpu_seconds(shell.pid), cpu_seconds(web))
        with perf_recording(options.perf, options.kind, (("ui", shell.pid), ("web", web))):
            report = standin.wait_report(lambda body: body.get("tag") == tag, timeout=600)
            after = (cpu_seconds(shell.pid), cpu_seconds(web))
    if report["kind"] != "result":
        raise SystemExit(f"the page failed: {report}")
    rounds = report["value"]["rounds"]
    pieces = bench.PIECES * len(rounds)
    seconds = sum(r["seconds"] for r in rounds)
    print(f"{options.kind}: {seconds / pieces * 1000:.2f} ms a piece; CPU a piece: UI process "
          f"{(after[0] - before[0]) / pieces * 1000:.2f} ms, web process {(after[1] - before[1]) / pieces * 1000:.2f} ms")


if __name__ == "__main__":
    main()
