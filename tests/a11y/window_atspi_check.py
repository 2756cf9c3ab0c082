#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the running velmora window through AT-SPI and checks what a screen
reader needs: the log list's name, the two links (role link, focusable) and the
logo's name. Argument: the file that holds velmora's standard error."""
import os
import sys
import time

import pyatspi

DEADLINE_SECONDS = 120
LOG_NAME = "訊息記錄"
LINKS = {"www.quintaro.com", "support@quintaro.com"}
LOGO_NAME = "Quintaro 標誌"
FONT_PACKAGE = "fonts-noto-cjk"


def find_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != "velmora":
            continue
        for window in app:
            if window is not None and window.name == "Velmora":
                return window
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def main():
    stderr_file = sys.argv[1]
    deadline = time.monotonic() + DEADLINE_SECONDS
    window = None
    # The window registers with the accessibility bus some time after start-up;
    # wait for it (and for its controls) with a generous deadline.
    while time.monotonic() < deadline:
        window = find_window()
        if window is not None and any(n.getRole() == pyatspi.ROLE_LINK for n in walk(window)):
            break
        time.sleep(0.2)
    if window is None:
        with open(stderr_file, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read())
        print("FAIL: the Velmora window never appeared on the accessibility bus")
        return 1

    failures = []
    nodes = list(walk(window))
    lists = [n for n in nodes if n.getRole() == pyatspi.ROLE_LIST]
    if [n.name for n in lists] != [LOG_NAME]:
        failures.append(f"expected one list named {LOG_NAME!r}, found {[n.name for n in lists]!r}")

    links = [n for n in nodes if n.getRole() == pyatspi.ROLE_LINK]
    if {n.name for n in links} != LINKS or len(links) != len(LINKS):
        failures.append(f"expected links {sorted(LINKS)!r}, found {[n.name for n in links]!r}")
    for link in links:
        if not link.getState().contains(pyatspi.STATE_FOCUSABLE):
            failures.append(f"link {link.name!r} is not focusable")
        action = link.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if "press" not in names and "Press" not in names:
            failures.append(f"link {link.name!r} has no press action: {names!r}")

    images = [n for n in nodes if n.getRole() == pyatspi.ROLE_IMAGE]
    if LOGO_NAME not in [n.name for n in images]:
        failures.append(f"no image named {LOGO_NAME!r}; images: {[n.name for n in images]!r}")

    # With a Chinese font installed, start-up has nothing to say about fonts.
    if os.path.exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"):
        with open(stderr_file, encoding="utf-8", errors="replace") as f:
            err = f.read()
        if FONT_PACKAGE in err:
            failures.append(f"start-up asked for {FONT_PACKAGE} although it is installed:\n{err}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: log list {LOG_NAME!r}, links {sorted(LINKS)!r} (focusable, press), logo {LOGO_NAME!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
