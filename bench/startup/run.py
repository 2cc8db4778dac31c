#!/usr/bin/env python3
"""Start-up time and memory of the shell against a bare WebKitGTK program.

Runs inside tests/harness/sandbox.sh (stand-in, X server, Secret Service):

    tests/harness/sandbox.sh python3 bench/startup/run.py \
        --bare BUILD/bench/startup/bare_webview --shell BUILD/src/tovra_materials

Every program opens the same page of the stand-in (the shell's start address).
The page reports Date.now() at its load event; the time of a run is that minus
time.time() taken just before the exec (one wall clock, one machine). Its
memory is the summed Pss (smaps_rollup) of the program and every process it
started (UI, web, network), 2 s after the load event; its anonymous part
(Pss_Anon) is printed beside it, since the file-backed part moves with whatever
else on the machine maps the same libraries (other WebKit programs, other
sandboxes). The programs run in turn, RUNS times each, after one uncounted
warm-up run each; medians and the ratios against the bare program are printed.

Rows: the bare program; the shell with shared sign-in off; the shell with
shared sign-in on and no stored record (what a user who never signed in gets);
and any --other LABEL=COMMAND (the address is appended as its last argument).
"""

import argparse
import os
import shlex
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from e2elib import PANEL_ADDRESS, Standin  # noqa: E402

PAGE_PATH = "/app/materials"
SETTLE_SECONDS = 2.0
LOAD_TIMEOUT = 60
TARGET_RATIO = 1.05

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>materials</title></head>
<body><p>start-up benchmark page</p>
<script>
window.addEventListener('load', function () {
  var now = Date.now();
  var report = {kind: 'bench-load', now: now, perf: performance.now(), href: location.href,
                webshell: typeof window.__WEBSHELL__};
  fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                     body: JSON.stringify(report), keepalive: true});
});
</script>
</body></html>
"""


class Row:
    """One program under test: its command and the environment it starts in.
    `marker`: a line the program writes on standard error at a known point of
    its start; the time from the exec to it is noted too."""

    def __init__(self, label, command, env_changes, marker=None):
        self.label = label
        self.command = command
        self.env_changes = env_changes
        self.marker = marker
        self.times = []
        self.pss = []
        self.anon = []
        self.marks = []
        self.by_process = {}

    def env(self, root):
        env = dict(os.environ)
        # Each program keeps its own data and caches between its runs, as a
        # user's would; none sees another's.
        home = os.path.join(root, self.slug())
        for name in ("home", "data", "config", "cache", "tmp"):
            os.makedirs(os.path.join(home, name), exist_ok=True)
        env.update({
            "HOME": os.path.join(home, "home"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "TMPDIR": os.path.join(home, "tmp"),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        for name, value in self.env_changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def slug(self):
        return "".join(c if c.isalnum() else "-" for c in self.label)


# --- processes -----------------------------------------------------------------

def process_table():
    """{pid: (ppid, session id, name)} of every process we can read."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = program_name(entry) or text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), int(fields[3]), name)
    return table


def program_name(pid):
    """Base name of the program a process runs (its comm is cut at 15 bytes)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            first = cmdline.read().split(b"\0", 1)[0]
    except OSError:
        return None
    return os.path.basename(first.decode(errors="replace")) or None


def process_tree(root):
    """root and every process below it, plus anything still in its session
    (a process that was handed to init keeps the session)."""
    table = process_table()
    members = {root} if root in table else set()
    changed = True
    while changed:
        changed = False
        for pid, (ppid, _sid, _name) in table.items():
            if ppid in members and pid not in members:
                members.add(pid)
                changed = True
    members |= {pid for pid, (_ppid, sid, _name) in table.items() if sid == root}
    return {pid: table[pid][2] for pid in members}


def rollup_kib(pid):
    """(Pss, Pss_Anon) of a process in KiB; zeros when it is gone."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Pss_Anon"):
                    values[name] = int(rest.split()[0])
    except OSError:
        pass
    return values.get("Pss", 0), values.get("Pss_Anon", 0)


def stop_group(proc):
    for signum, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, signum)
        except ProcessLookupError:
            break
        try:
            proc.wait(wait)
            break
        except subprocess.TimeoutExpired:
            continue
    # WebKit's helpers may outlive the UI process for a moment.
    deadline = time.monotonic() + 5
    while process_tree(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)


# --- one run -----------------------------------------------------------------

class Run:
    def __init__(self):
        self.seconds = 0.0
        self.pss = 0
        self.anon = 0
        self.mark = None  # seconds from the exec to the row's marker line
        self.by_name = {}


def copy_stderr(stream, log, marker, started, run):
    for line in iter(stream.readline, b""):
        if marker and run.mark is None and marker in line:
            run.mark = time.time() - started
        log.write(line)
    stream.close()


def measure(row, standin, root, log_dir):
    seen = len(standin.reports(kind="bench-load"))
    env = row.env(root)
    run = Run()
    log = open(os.path.join(log_dir, row.slug() + ".log"), "ab")
    started = time.time()
    proc = subprocess.Popen([*row.command, PANEL_ADDRESS], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.PIPE, start_new_session=True)
    marker = row.marker.encode() if row.marker else None
    reader = threading.Thread(target=copy_stderr, args=(proc.stderr, log, marker, started, run))
    reader.start()
    try:
        report = wait_for_load(standin, seen, proc, log.name)
        loaded = report["now"] / 1000.0
        time.sleep(max(0.0, loaded + SETTLE_SECONDS - time.time()))
        for pid, name in process_tree(proc.pid).items():
            pss, anon = rollup_kib(pid)
            totals = run.by_name.setdefault(name, [0, 0])
            totals[0] += pss
            totals[1] += anon
            run.pss += pss
            run.anon += anon
        run.seconds = loaded - started
        return run
    finally:
        stop_group(proc)
        reader.join(10)
        log.close()


def wait_for_load(standin, seen, proc, log_path):
    deadline = time.monotonic() + LOAD_TIMEOUT
    while time.monotonic() < deadline:
        reports = standin.reports(kind="bench-load")
        if len(reports) > seen:
            return reports[seen]
        if proc.poll() is not None:
            raise SystemExit(f"{proc.args[0]} exited with {proc.returncode} before the load; see {log_path}")
        time.sleep(0.01)
    raise SystemExit(f"{proc.args[0]}: no load report within {LOAD_TIMEOUT}s; see {log_path}")


# --- report --------------------------------------------------------------------

def mib(kib):
    return kib / 1024.0


def verdict(ratio):
    return "ok" if ratio <= TARGET_RATIO else "MISSED"


def paired_ratio(row, bare, key):
    """Median over the rounds of row/bare within one round: the rows of a round
    run back to back, so they meet the same machine."""
    values = getattr(row, key), getattr(bare, key)
    return statistics.median(mine / theirs for mine, theirs in zip(*values))


def print_results(rows, runs):
    bare = rows[0]
    print(f"\nmedians of {runs} rounds (after one warm-up run each); memory {SETTLE_SECONDS:.0f} s after the load "
          "event, summed over the program's processes; 'x bare' is the median of the ratios within a round\n")
    print(f"{'program':<34} {'exec->load ms':>13} {'x bare':>7} {'':>6}  {'Pss MiB':>8} {'x bare':>7} {'':>6}  "
          f"{'Pss_Anon MiB':>12} {'x bare':>7}")
    for row in rows:
        ratio = {key: paired_ratio(row, bare, key) for key in ("times", "pss", "anon")}
        marks = ("", "") if row is bare else (verdict(ratio["times"]), verdict(ratio["pss"]))
        print(f"{row.label:<34} {statistics.median(row.times) * 1000:>13.0f} {ratio['times']:>7.3f} {marks[0]:>6}  "
              f"{mib(statistics.median(row.pss)):>8.1f} {ratio['pss']:>7.3f} {marks[1]:>6}  "
              f"{mib(statistics.median(row.anon)):>12.1f} {ratio['anon']:>7.3f}")
    print(f"\ntargets: shell/bare at most {TARGET_RATIO} for time and for Pss. Pss_Anon is the part that does not "
          "depend on what else on the machine maps the same libraries.")
    marked = [row for row in rows if row.marks]
    if marked:
        print("\nexec -> marker line on standard error (medians):")
        for row in marked:
            print(f"  {row.label}: {row.marker!r} after {statistics.median(row.marks) * 1000:.0f} ms")
    print("\nby process (medians, MiB, Pss / Pss_Anon):")
    for row in rows:
        parts = ", ".join(f"{name} {mib(statistics.median(v[0] for v in values)):.1f} / "
                          f"{mib(statistics.median(v[1] for v in values)):.1f}"
                          for name, values in sorted(row.by_process.items()))
        print(f"  {row.label}: {parts}")
    print("\nevery run (ms / Pss MiB / Pss_Anon MiB):")
    for row in rows:
        triples = " ".join(f"{t * 1000:.0f}/{mib(p):.0f}/{mib(a):.1f}"
                           for t, p, a in zip(row.times, row.pss, row.anon))
        print(f"  {row.label}: {triples}")


def parse_other(text):
    label, sep, command = text.partition("=")
    if not sep or not label or not command:
        raise argparse.ArgumentTypeError("expected LABEL=COMMAND")
    return label, shlex.split(command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bare", required=True, help="the bare_webview binary")
    parser.add_argument("--shell", required=True, help="the tovra_materials binary")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--other", type=parse_other, action="append", default=[], metavar="LABEL=COMMAND",
                        help="a further program to compare; the address is appended to COMMAND")
    args = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    shell = os.path.abspath(args.shell)
    marker = "[tovra-signin] start:"  # written in setup, just before the main window is built
    rows = [
        Row("bare WebKitGTK program", [os.path.abspath(args.bare)], {}),
        Row("shell, sign-in off", [shell], {"TOVRA_SHARED_SIGNIN": "0"}, marker),
        Row("shell, sign-in on, no record", [shell], {"TOVRA_SHARED_SIGNIN": None}, marker),
    ]
    rows += [Row(label, command, {}) for label, command in args.other]

    standin = Standin()
    standin.reset()
    standin.page(PAGE_PATH, PAGE, host="app.tovra.ir")
    root = os.path.join(os.environ["SANDBOX_DIR"], "bench-startup")
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir, exist_ok=True)

    for row in rows:
        measure(row, standin, root, log_dir)  # warm-up: caches, data folders
    for number in range(args.runs):
        for row in rows:
            result = measure(row, standin, root, log_dir)
            row.times.append(result.seconds)
            row.pss.append(result.pss)
            row.anon.append(result.anon)
            if result.mark is not None:
                row.marks.append(result.mark)
            for name, values in result.by_name.items():
                row.by_process.setdefault(name, []).append(values)
            print(f"run {number + 1:>2} {row.label:<34} {result.seconds * 1000:7.0f} ms {mib(result.pss):7.1f} MiB "
                  f"{mib(result.anon):7.1f} MiB anon", flush=True)
    print_results(rows, args.runs)


if __name__ == "__main__":
    main()
