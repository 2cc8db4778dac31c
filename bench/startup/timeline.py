#!/usr/bin/env python3
"""Where the start-up time goes: a timeline of the bare program and the shell
from the exec to the page's first script. Runs inside tests/harness/sandbox.sh:

    tests/harness/sandbox.sh python3 bench/startup/timeline.py \\
        --bare BUILD/bench/startup/bare_webview --shell BUILD/src/tovra_materials \\
        --preload BUILD/bench/startup/libstartup_timeline.so

Each program runs unchanged with the preload of timeline.c, which notes when
its libraries were loaded, when main began, the begin and end of the toolkit
and engine calls made before the first navigation, the web view's load stages
and when WebKit's helper processes were loaded. The page's first script and
load event report their times as in run.py. Every time is taken from
time.time() just before the exec; the medians over the rounds are printed,
event by event, for each row. The preload itself costs little (one write per
event), but the figures are for finding where time goes, not for the ratios:
run.py gives those.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run as bench  # noqa: E402

SETTLE_SECONDS = 0.5
MARKER = "[tovra-signin] start:"


def measure(row, standin, root, log_dir, preload):
    seen = {kind: len(standin.reports(kind=kind)) for kind in ("bench-first", "bench-load")}
    env = row.env(root)
    timeline = os.path.join(log_dir, row.slug() + ".timeline")
    if os.path.exists(timeline):
        os.unlink(timeline)
    env.update({"LD_PRELOAD": preload, "TIMELINE_LOG": timeline})
    mark = bench.Run()
    with bench.launched(row, env, log_dir, mark, MARKER.encode()) as (proc, started, log_path):
        first = bench.wait_for_report(standin, "bench-first", seen, proc, log_path)
        load = bench.wait_for_report(standin, "bench-load", seen, proc, log_path)
        time.sleep(SETTLE_SECONDS)
    events = {}
    with open(timeline) as lines:
        for line in lines:
            stamp, pid, program, event = line.rstrip("\n").split(" ", 3)
            name = event if int(pid) == proc.pid else f"{program}: {event}"
            events.setdefault(name, (int(stamp) / 1e9 - started) * 1000)
    if mark.mark is not None:
        events["sign-in line of setup"] = mark.mark * 1000
    events["page: first script"] = (first["now"] / 1000.0 - started) * 1000
    events["page: load event"] = (load["now"] / 1000.0 - started) * 1000
    return events


def exec_to_main(rows, root, log_dir, preload, runs):
    """Median ms from the exec to main of each row's program, which ends
    there: the loading and relocation of its libraries and its static
    initialisers."""
    times = {row.label: [] for row in rows}
    path = os.path.join(log_dir, "exec-to-main.timeline")
    for _ in range(runs):
        for row in rows:
            if os.path.exists(path):
                os.unlink(path)
            env = row.env(root)
            env.update({"LD_PRELOAD": preload, "TIMELINE_LOG": path, "TIMELINE_EXIT_AT_MAIN": "1"})
            started = time.time()
            subprocess.run([*row.command, bench.PANEL_ADDRESS], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            with open(path) as lines:
                for line in lines:
                    stamp, _pid, _program, event = line.rstrip("\n").split(" ", 3)
                    if event == "main":
                        times[row.label].append((int(stamp) / 1e9 - started) * 1000)
                        break
    print(f"exec -> main, medians of {runs} runs each (the program ends at main):")
    for row in rows:
        print(f"  {row.label:<34} {statistics.median(times[row.label]):7.1f} ms")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bare", required=True)
    parser.add_argument("--shell", required=True)
    parser.add_argument("--preload", required=True, help="libstartup_timeline.so")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--other", type=bench.parse_other, action="append", default=[], metavar="LABEL=COMMAND")
    parser.add_argument("--exec-to-main", type=int, default=30, metavar="N",
                        help="runs of the bare program and the shell that end at main (0: none)")
    args = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    shell = os.path.abspath(args.shell)
    rows = [
        bench.Row("bare WebKitGTK program", [os.path.abspath(args.bare)], {}),
        bench.Row("shell, sign-in off", [shell], {"TOVRA_SHARED_SIGNIN": "0"}),
        bench.Row("shell, sign-in on, no record", [shell], {"TOVRA_SHARED_SIGNIN": None}),
    ]
    rows += [bench.Row(label, command, {}) for label, command in args.other]
    standin = bench.Standin()
    standin.reset()
    standin.page(bench.PAGE_PATH, bench.PAGE, host="app.tovra.ir")
    root = os.path.join(os.environ["SANDBOX_DIR"], "bench-timeline")
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir, exist_ok=True)
    preload = os.path.abspath(args.preload)

    if args.exec_to_main:
        # Not the --other rows: a wrapper such as env would end at its own main.
        exec_to_main(rows[:3], root, log_dir, preload, args.exec_to_main)
    collected = {row.label: {} for row in rows}
    rounds = []  # exec -> first script of every row, round by round
    for row in rows:
        measure(row, standin, root, log_dir, preload)  # warm-up
    for number in range(args.runs):
        shift = number % len(rows)
        firsts = {}
        for row in rows[shift:] + rows[:shift]:
            events = measure(row, standin, root, log_dir, preload)
            firsts[row.label] = events["page: first script"]
            for name, value in events.items():
                collected[row.label].setdefault(name, []).append(value)
        rounds.append(firsts)
        print(f"round {number + 1} done", file=sys.stderr, flush=True)

    print(f"medians of {args.runs} rounds, ms after the exec (load average now "
          + " ".join(f"{v:.2f}" for v in os.getloadavg()) + ")")
    bare = rows[0].label
    print("exec -> first script against the bare program (median of the ratios within a round):")
    for row in rows:
        ratio = statistics.median(r[row.label] / r[bare] for r in rounds)
        print(f"  {row.label:<34} {ratio:.3f}")
    for row in rows:
        print(f"\n{row.label}:")
        medians = sorted((statistics.median(values), name, len(values))
                         for name, values in collected[row.label].items())
        for value, name, count in medians:
            note = "" if count == args.runs else f"  (in {count} of {args.runs} runs)"
            print(f"  {value:8.1f}  {name}{note}")


if __name__ == "__main__":
    main()
