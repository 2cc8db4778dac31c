#!/usr/bin/env python3
"""Start-up time and memory of the shell against a bare WebKitGTK program.

Runs inside tests/harness/sandbox.sh (stand-in, X server, Secret Service):

    tests/harness/sandbox.sh python3 bench/startup/run.py \
        --bare BUILD/bench/startup/bare_webview --shell BUILD/src/tovra_materials

Every program opens the same page of the stand-in (the shell's start address).
The page reports the wall-clock time twice: from the first script in its head
(the moment the page's own code starts) and at its load event; the times of a
run are those minus time.time() taken just before the exec (one wall clock,
one machine). Its memory is the summed Pss (smaps_rollup) of the program and
every process it started (UI, web, network), 2 s after the load event; its
anonymous part (Pss_Anon) is printed beside it, since the file-backed part
moves with whatever else on the machine maps the same libraries (other WebKit
programs, other sandboxes). After one uncounted warm-up run each, the programs
run in rounds, each once a round, the order turned by one every round;
medians and the ratios against the bare program, taken within each round,
are printed.

Rows: the bare program; the shell with shared sign-in off; the shell with
shared sign-in on and no stored record (what a user who never signed in gets);
Debian's surf and pywebview (GTK backend) when installed (bench/setup.sh
installs them); and any --other LABEL=COMMAND (the address is appended as its
last argument).
"""

import argparse
import contextlib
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
TARGET_FIRST_SCRIPT = 1.03
TARGET_PSS = 1.02
SYSTEM_PYTHON = "/usr/bin/python3"
SURF = "/usr/bin/surf"

# The first script reports the epoch time in milliseconds with the finest
# clock the page has (performance.timeOrigin + performance.now(), which the
# engine coarsens to 1 ms on a page that is not cross-origin isolated).
PAGE = """<!doctype html>
<html><head><meta charset="utf-8">
<script>
(function () {
  var now = (performance.timeOrigin || 0) + performance.now();
  if (!(now > 0)) now = Date.now();
  fetch('/_report', {method: 'POST', headers: {'content-type': 'application/json'},
                     body: JSON.stringify({kind: 'bench-first', now: now, date: Date.now()}), keepalive: true});
})();
</script>
<title>materials</title></head>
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
        self.first = []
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
        self.first = 0.0  # exec -> the page's first script
        self.seconds = 0.0  # exec -> the load event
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


@contextlib.contextmanager
def launched(row, env, log_dir, run, marker=None):
    """The row's program on the panel address, its stderr copied to its log
    (noting when `marker` first shows in run.mark); stopped, with its whole
    process group, at the end. Yields (process, exec time, log path)."""
    log = open(os.path.join(log_dir, row.slug() + ".log"), "ab")
    started = time.time()
    proc = subprocess.Popen([*row.command, PANEL_ADDRESS], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.PIPE, start_new_session=True)
    reader = threading.Thread(target=copy_stderr, args=(proc.stderr, log, marker, started, run))
    reader.start()
    try:
        yield proc, started, log.name
    finally:
        stop_group(proc)
        reader.join(10)
        log.close()


def measure(row, standin, root, log_dir):
    seen = {kind: len(standin.reports(kind=kind)) for kind in ("bench-first", "bench-load")}
    run = Run()
    marker = row.marker.encode() if row.marker else None
    with launched(row, row.env(root), log_dir, run, marker) as (proc, started, log_path):
        report = wait_for_report(standin, "bench-load", seen, proc, log_path)
        first = wait_for_report(standin, "bench-first", seen, proc, log_path)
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
        run.first = first["now"] / 1000.0 - started
        return run


def wait_for_report(standin, kind, seen, proc, log_path):
    """The first report of `kind` after the `seen[kind]` ones of earlier runs."""
    deadline = time.monotonic() + LOAD_TIMEOUT
    while time.monotonic() < deadline:
        reports = standin.reports(kind=kind)
        if len(reports) > seen[kind]:
            return reports[seen[kind]]
        if proc.poll() is not None:
            raise SystemExit(f"{proc.args[0]} exited with {proc.returncode} before its {kind} report; "
                             f"see {log_path}")
        time.sleep(0.01)
    raise SystemExit(f"{proc.args[0]}: no {kind} report within {LOAD_TIMEOUT}s; see {log_path}")


# --- report --------------------------------------------------------------------

def mib(kib):
    return kib / 1024.0


def verdict(ratio, target):
    return "ok" if ratio <= target else "MISSED"


def paired_ratio(row, other, key):
    """Median over the rounds of row/other within one round: the rows of a
    round run back to back, so they meet the same machine."""
    values = getattr(row, key), getattr(other, key)
    return statistics.median(mine / theirs for mine, theirs in zip(*values))


def print_results(rows, runs, shells, peers, loads):
    bare = rows[0]
    print(f"\nmedians of {runs} rounds (after one warm-up run each); memory {SETTLE_SECONDS:.0f} s after the load "
          "event, summed over the program's processes; 'x bare' is the median of the ratios within a round\n")
    print(f"{'program':<30} {'->first ms':>10} {'x bare':>7} {'':>6}  {'->load ms':>9} {'x bare':>7}  "
          f"{'Pss MiB':>8} {'x bare':>7} {'':>6}  {'Pss_Anon MiB':>12} {'x bare':>7}")
    for row in rows:
        ratio = {key: paired_ratio(row, bare, key) for key in ("first", "times", "pss", "anon")}
        marks = ("", "")
        if row in shells:
            marks = (verdict(ratio["first"], TARGET_FIRST_SCRIPT), verdict(ratio["pss"], TARGET_PSS))
        print(f"{row.label:<30} {statistics.median(row.first) * 1000:>10.0f} {ratio['first']:>7.3f} {marks[0]:>6}  "
              f"{statistics.median(row.times) * 1000:>9.0f} {ratio['times']:>7.3f}  "
              f"{mib(statistics.median(row.pss)):>8.1f} {ratio['pss']:>7.3f} {marks[1]:>6}  "
              f"{mib(statistics.median(row.anon)):>12.1f} {ratio['anon']:>7.3f}")
    print(f"\ntargets: shell/bare at most {TARGET_FIRST_SCRIPT} for exec -> first script and at most {TARGET_PSS} "
          "for Pss; the shell ahead of every peer on start-up. Pss_Anon is the part that does not depend on what "
          "else on the machine maps the same libraries.")
    if peers:
        print("\nshell against the peers, exec -> first script (median of the ratios within a round; below 1 is "
              "ahead):")
        for shell in shells:
            parts = ", ".join(f"{peer.label} {paired_ratio(shell, peer, 'first'):.3f}" for peer in peers)
            print(f"  {shell.label}: {parts}")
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
    print("\nevery run (first ms / load ms / Pss MiB / Pss_Anon MiB):")
    for row in rows:
        runs_text = " ".join(f"{f * 1000:.0f}/{t * 1000:.0f}/{mib(p):.0f}/{mib(a):.1f}"
                             for f, t, p, a in zip(row.first, row.times, row.pss, row.anon))
        print(f"  {row.label}: {runs_text}")
    print("\nload average (1, 5, 15 min): before " + " ".join(f"{v:.2f}" for v in loads[0]) +
          ", after " + " ".join(f"{v:.2f}" for v in loads[1]) + f"; {os.cpu_count()} cores")


def peer_rows(wanted):
    """surf and pywebview, when installed and not left out."""
    rows = []
    if not wanted:
        return rows
    if os.access(SURF, os.X_OK):
        rows.append(Row("surf", [SURF], {}))
    else:
        print(f"no {SURF}: bench/setup.sh installs it; its row is left out", file=sys.stderr)
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import webview"], capture_output=True)
    if probe.returncode == 0:
        rows.append(Row("pywebview (GTK)", [SYSTEM_PYTHON, os.path.join(HERE, "pywebview_window.py")], {}))
    else:
        print("no pywebview for /usr/bin/python3: bench/setup.sh installs it; its row is left out", file=sys.stderr)
    return rows


def parse_other(text):
    label, sep, command = text.partition("=")
    if not sep or not label or not command:
        raise argparse.ArgumentTypeError("expected LABEL=COMMAND")
    return label, shlex.split(command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bare", required=True, help="the bare_webview binary")
    parser.add_argument("--shell", required=True, help="the tovra_materials binary")
    parser.add_argument("--runs", type=int, default=20, help="rounds (default 20)")
    parser.add_argument("--no-peers", action="store_true", help="leave out the surf and pywebview rows")
    parser.add_argument("--other", type=parse_other, action="append", default=[], metavar="LABEL=COMMAND",
                        help="a further program to compare; the address is appended to COMMAND")
    args = parser.parse_args()
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    shell = os.path.abspath(args.shell)
    marker = "[tovra-signin] start:"  # written in setup, just before the main window is built
    shells = [
        Row("shell, sign-in off", [shell], {"TOVRA_SHARED_SIGNIN": "0"}, marker),
        Row("shell, sign-in on, no record", [shell], {"TOVRA_SHARED_SIGNIN": None}, marker),
    ]
    peers = peer_rows(not args.no_peers)
    rows = [Row("bare WebKitGTK program", [os.path.abspath(args.bare)], {}), *shells, *peers]
    rows += [Row(label, command, {}) for label, command in args.other]

    standin = Standin()
    standin.reset()
    standin.page(PAGE_PATH, PAGE, host="app.tovra.ir")
    root = os.path.join(os.environ["SANDBOX_DIR"], "bench-startup")
    log_dir = os.path.join(root, "logs")
    os.makedirs(log_dir, exist_ok=True)

    loads = [os.getloadavg()]
    for row in rows:
        measure(row, standin, root, log_dir)  # warm-up: caches, data folders
    for number in range(args.runs):
        # Turn the order every round, so that no row always follows the same one.
        shift = number % len(rows)
        for row in rows[shift:] + rows[:shift]:
            result = measure(row, standin, root, log_dir)
            row.first.append(result.first)
            row.times.append(result.seconds)
            row.pss.append(result.pss)
            row.anon.append(result.anon)
            if result.mark is not None:
                row.marks.append(result.mark)
            for name, values in result.by_name.items():
                row.by_process.setdefault(name, []).append(values)
            print(f"run {number + 1:>2} {row.label:<30} first {result.first * 1000:5.0f} ms "
                  f"load {result.seconds * 1000:5.0f} ms {mib(result.pss):7.1f} MiB {mib(result.anon):7.1f} MiB anon",
                  flush=True)
    loads.append(os.getloadavg())
    print_results(rows, args.runs, shells, peers, loads)


if __name__ == "__main__":
    main()
