"""The other framework's row of the IPC benchmark: Debian's pywebview (GTK and
WebKitGTK backend) with one js_api method that answers at once, as the bare
program's message handler does.

    /usr/bin/python3 pywebview_roundtrip.py URL

The page at URL drives the calls through window.pywebview.api and reports its
own timings (see run.py); this program ends when its window is closed.
"""

import sys

import webview


class Api:
    def version(self, *args):
        return "1.0.0"


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} URL", file=sys.stderr)
        return 2
    webview.create_window("pywebview roundtrip", url=sys.argv[1], js_api=Api(), width=800, height=600)
    webview.start(gui="gtk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
