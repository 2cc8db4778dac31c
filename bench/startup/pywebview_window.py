"""The pywebview row of the start-up benchmark: Debian's pywebview with its
GTK (WebKitGTK) backend, one window of the shell's size on the address.

    /usr/bin/python3 pywebview_window.py URL

Runs until its window is closed or it is sent SIGTERM.
"""

import sys

import webview


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} URL", file=sys.stderr)
        return 2
    webview.create_window("pywebview start-up", url=sys.argv[1], width=1280, height=800)
    webview.start(gui="gtk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
