#!/usr/bin/env python3
"""Throughput of the installer hand-over through the real command channel.

Runs inside tests/harness/sandbox.sh:

    tests/harness/sandbox.sh python3 bench/update/run.py --shell BUILD/src/tovra_materials

The panel page (main window, https on the service host: the one page the update
commands answer) makes a 64 MiB installer of random bytes, cut into 1 MiB
pieces, each as base64 text, before any clock starts. Then, in alternating
rounds:

  update    tovra_update_begin, then every piece through tovra_update_chunk
            (decode, append to the file, progress event), each awaited;
  baseline  the same texts, each awaited, as {data: text} (the very body of a
            chunk call) to plugin:app|version: the shell has no command that
            only answers a length, and this core command is the closest one:
            the channel carries and parses the same text, and the command does
            nothing with it (O(1) after the parse) and answers a short text.

  bare      the floor, in the same run: bench/ipc's bare_roundtrip, a bare
            WebKitGTK window whose page sends the same texts, each awaited,
            through a script message handler with reply whose host reads the
            text into a C string and answers its length. It runs before and
            after the shell.

Rates are decoded bytes (64 MiB) per second of the round; the medians and the
ratios update/baseline, update/bare and baseline/bare are printed. The stored
file is checked against the page's SHA-256 of the bytes afterwards.
"""

import argparse
import hashlib
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from e2elib import Shell, Standin, page  # noqa: E402

PAGE_PATH = "/app/materials"
PIECE_BYTES = 1 << 20
PIECES = 64
TARGET_RATIO = 0.8        # update against the bare floor
TARGET_BASELINE_RATIO = 0.9  # update against the channel baseline
BARE_PATH = "/bench/update-bare"
FILENAME = "bench-installer.deb"

PIECES_JS = """
  const MIB = __PIECE__, PIECES = __PIECES__, ROUNDS = __ROUNDS__;
  const pieces = [], texts = [];
  for (let p = 0; p < PIECES; p++) {
    const bytes = new Uint8Array(MIB);
    for (let at = 0; at < MIB; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
    let binary = '';
    for (let at = 0; at < MIB; at += 32768)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 32768));
    pieces.push(bytes);
    texts.push(btoa(binary));
  }
  const all = new Uint8Array(MIB * PIECES);
  pieces.forEach((bytes, p) => all.set(bytes, p * MIB));
  const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', all)))
    .map(b => b.toString(16).padStart(2, '0')).join('');
"""

BARE_JS = PIECES_JS + """
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    const start = performance.now();
    let answered = 0;
    for (const data of texts)
      if (await window.webkit.messageHandlers.length.postMessage(data) === data.length) answered++;
    rounds.push({kind: 'bare', seconds: (performance.now() - start) / 1000, replies_ok: answered === PIECES});
  }
  return {digest, text_bytes: texts[0].length, rounds};
"""

ROUNDS_JS = PIECES_JS + """
  const invoke = window.__WEBSHELL__.core.invoke;
  let events = 0;
  await window.__WEBSHELL__.event.listen('tovra://update-progress', () => { events++; });

  async function update() {
    await invoke('tovra_update_begin', {filename: '__FILENAME__', total: MIB * PIECES});
    const before = events;
    const start = performance.now();
    let last;
    for (const data of texts) last = await invoke('tovra_update_chunk', {data});
    const seconds = (performance.now() - start) / 1000;
    return {seconds, last, replies_ok: last === MIB * PIECES, events: events - before};
  }

  async function baseline() {
    const start = performance.now();
    let answered = 0;
    for (const data of texts) if (typeof await invoke('plugin:app|version', {data}) === 'string') answered++;
    const seconds = (performance.now() - start) / 1000;
    return {seconds, replies_ok: answered === PIECES};
  }

  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    // Alternate which one goes first, so neither always meets a warmer shell.
    const pair = r % 2 === 0 ? [['baseline', baseline], ['update', update]]
                             : [['update', update], ['baseline', baseline]];
    for (const [kind, run] of pair) rounds.push({kind, ...(await run())});
  }
  return {digest, text_bytes: texts[0].length, rounds};
"""


def rounds_page(js, rounds, tag):
    js = (js.replace("__PIECE__", str(PIECE_BYTES)).replace("__PIECES__", str(PIECES))
          .replace("__ROUNDS__", str(rounds)).replace("__FILENAME__", FILENAME))
    return page(js, tag=tag)


def bare_rounds(standin, bare, rounds):
    """Seconds of each round of the bare floor."""
    standin.page(BARE_PATH, rounds_page(BARE_JS, rounds, "update-bare"), host="app.tovra.ir")
    with Shell("https://app.tovra.ir" + BARE_PATH, binary=bare) as program:
        report = standin.wait_report(lambda body: body["tag"] == "update-bare", timeout=600)
        if report["kind"] != "result":
            raise SystemExit(f"the bare page failed: {report}; stderr: {program.lines()[-20:]}")
    standin.reset()
    value = report["value"]
    if not all(r["replies_ok"] for r in value["rounds"]):
        raise SystemExit("the bare program answered wrong lengths")
    return [r["seconds"] for r in value["rounds"]]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stored:
        for block in iter(lambda: stored.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shell", required=True, help="the tovra_materials binary")
    parser.add_argument("--bare", help="bench/ipc's bare_roundtrip (default: beside the shell's build)")
    parser.add_argument("--rounds", type=int, default=25, help="rounds of each kind")
    args = parser.parse_args()
    bare = args.bare or os.path.join(os.path.dirname(os.path.abspath(args.shell)), "..", "bench", "ipc",
                                     "bare_roundtrip")
    if not os.access(bare, os.X_OK):
        raise SystemExit(f"not built: {bare}")
    if "STANDIN_CONTROL" not in os.environ:
        raise SystemExit("run this inside tests/harness/sandbox.sh")

    standin = Standin()
    standin.reset()
    bare_times = bare_rounds(standin, bare, (args.rounds + 1) // 2)
    standin.page(PAGE_PATH, rounds_page(ROUNDS_JS, args.rounds, "update-bench"), host="app.tovra.ir")
    tmp = os.path.join(os.environ["SANDBOX_DIR"], "bench-update")
    os.makedirs(tmp, exist_ok=True)

    with Shell(binary=os.path.abspath(args.shell), env={"TMPDIR": tmp}) as shell:
        report = standin.wait_report(lambda body: body["tag"] == "update-bench", timeout=600)
        if report["kind"] != "result":
            raise SystemExit(f"the page failed: {report}; shell stderr: {shell.lines()[-20:]}")
        value = report["value"]

    failed = [r for r in value["rounds"] if not r["replies_ok"] or r.get("events", PIECES) != PIECES]
    if failed:
        raise SystemExit(f"rounds with wrong replies or events: {json.dumps(failed)}")
    stored = os.path.join(tmp, "tovra-update", FILENAME)
    if os.path.getsize(stored) != PIECE_BYTES * PIECES or sha256_of(stored) != value["digest"]:
        raise SystemExit(f"{stored} does not hold the bytes handed over")

    bare_times += bare_rounds(standin, bare, (args.rounds + 1) // 2)

    decoded = PIECE_BYTES * PIECES
    times = {kind: [r["seconds"] for r in value["rounds"] if r["kind"] == kind] for kind in ("update", "baseline")}
    times["bare"] = bare_times
    rates = {kind: decoded / statistics.median(seconds) for kind, seconds in times.items()}
    mib = 1 << 20
    print(f"{PIECES} pieces of {PIECE_BYTES // 1024} KiB ({value['text_bytes']} base64 characters each), "
          f"{args.rounds} rounds of each kind, medians; the stored file matches the page's SHA-256")
    for kind, what in [("update", "tovra_update_chunk"), ("baseline", "plugin:app|version"),
                       ("bare", "bare message handler")]:
        print(f"{kind:<9} ({what + '):':<23} {rates[kind] / mib:8.1f} MiB/s decoded  "
              f"rounds: {' '.join(f'{t:.2f}s' for t in times[kind])}")
    for over, under, target in [("update", "bare", TARGET_RATIO), ("update", "baseline", TARGET_BASELINE_RATIO),
                                ("baseline", "bare", None)]:
        ratio = rates[over] / rates[under]
        verdict = f" (target at least {target}: {'ok' if ratio >= target else 'MISSED'})" if target else ""
        print(f"ratio {over}/{under}: {ratio:.3f}{verdict}")


if __name__ == "__main__":
    main()
