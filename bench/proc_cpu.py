"""CPU time of a shell's processes, for the benchmarks' cpu.py scripts."""

import contextlib
import os
import subprocess


def cpu_seconds(pid):
    """User and system time of a process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def web_process(pid):
    """The busiest web process among a program's children (a spare one may stand by)."""
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    webs = [int(child) for child in children if "WebKitWebProcess" in open(f"/proc/{child}/cmdline").read()]
    if not webs:
        raise SystemExit("no web process")
    return max(webs, key=cpu_seconds)


@contextlib.contextmanager
def perf_recording(folder, label, processes, call_graph=False):
    """`perf record` of each (name, pid) into FOLDER/NAME-LABEL.data meanwhile; nothing when folder is None."""
    recorders = []
    for name, pid in processes if folder else ():
        command = ["perf", "record"] + (["-g"] if call_graph else []) + \
            ["-F", "4000", "-o", os.path.join(folder, f"{name}-{label}.data"), "-p", str(pid)]
        recorders.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        yield
    finally:
        for recorder in recorders:
            recorder.send_signal(2)
            recorder.wait()
