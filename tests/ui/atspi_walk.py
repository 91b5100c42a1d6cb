#!/usr/bin/env python3
"""Walks the running screens over AT-SPI, the interface a screen reader uses.

Usage: atspi_walk.py PROBE  (run inside a D-Bus session and an X server; see
atspi_walk.sh). PROBE is the quorvel_ui_atspi_probe program, driven over its
standard input.

It fails when a control that is showing has no name, when the status text or
a page title cannot be read, when the power button's action does not
connect, or when a modal dialog leaves the controls behind it showing.
"""
import subprocess
import sys
import time

import pyatspi

INTERACTIVE = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_LIST_ITEM,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_LINK, pyatspi.ROLE_TEXT,
}
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


class Probe:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise SystemExit("the probe did not start: %r" % line)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise SystemExit("the probe answered %r to %r" % (answer, command))
        return answer[2:].strip()

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(10)
        except Exception:
            self.process.kill()


def application(pid, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.2)
    raise SystemExit("the probe's window never appeared over AT-SPI")


def walk(node, path=()):
    """Every accessible below node with its ancestors, depth first."""
    try:
        count = node.childCount
    except Exception:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is None:
            continue
        yield child, path
        yield from walk(child, path + (child,))


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def role(node):
    try:
        return node.getRole()
    except Exception:
        return None


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def describe(node):
    return "%s %r" % (node.getRoleName(), name(node))


def settled(app, check, seconds=5):
    """Waits until check(app) holds; the tree follows the screen a little later."""
    end = time.time() + seconds
    while True:
        if check(app):
            return True
        if time.time() > end:
            return False
        time.sleep(0.2)


def find(app, predicate):
    return [node for node, _ in walk(app) if predicate(node)]


def description(node):
    try:
        return node.description or ""
    except Exception:
        return ""


def label(node):
    # Qt 6.4 reports a password field's accessible name as its description
    # (and its name empty), so that is where its label is read from.
    if role(node) == pyatspi.ROLE_PASSWORD_TEXT:
        return name(node).strip() or description(node).strip()
    return name(node).strip()


def unnamed(app):
    return [describe(node) for node, _ in walk(app)
            if role(node) in INTERACTIVE and showing(node) and not label(node)]


def expect_named(app, where):
    settled(app, lambda a: not unnamed(a), 3)
    for control in unnamed(app):
        fail("%s: a showing control has no name: %s" % (where, control))


def expect_text(app, where, text, roles=None):
    ok = settled(app, lambda a: find(a, lambda n: name(n) == text and showing(n) and (roles is None or role(n) in roles)))
    if not ok:
        fail("%s: no showing element reads %r" % (where, text))


def main():
    probe = Probe(sys.argv[1])
    try:
        app = application(probe.process.pid)
        heading = {pyatspi.ROLE_HEADING}
        pages = [(0, "Connection"), (1, "My account"), (2, "Servers"), (3, "Settings")]
        for index, title in pages:
            probe.send("page %d" % index)
            where = "page %s" % title
            expect_text(app, where, title, heading)
            expect_named(app, where)
        probe.send("advanced")
        expect_named(app, "Settings with Advanced open")
        expect_text(app, "Settings", "Copy diagnostics", {pyatspi.ROLE_PUSH_BUTTON})
        # The sidebar's entry of the current page reads as selected.
        tabs = find(app, lambda n: name(n) == "Settings" and showing(n)
                    and role(n) in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PUSH_BUTTON))
        if not tabs or not tabs[0].getState().contains(pyatspi.STATE_SELECTED):
            fail("the current page's sidebar entry is not exposed as selected")

        # The status text, and Connect pressed through the button's action.
        probe.send("page 0")
        expect_text(app, "Connection", "Not connected")
        buttons = []
        settled(app, lambda a: buttons.extend(find(a, lambda n: role(n) == pyatspi.ROLE_PUSH_BUTTON
                                                    and name(n) == "Connect VPN" and showing(n))) or buttons)
        if not buttons:
            fail("no showing button named 'Connect VPN'")
        else:
            try:
                description = buttons[0].description or ""
            except Exception:
                description = ""
            if "Ctrl+Shift+C" not in description:
                fail("the power button does not tell its shortcut: %r" % description)
            action = buttons[0].queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            press = next((i for i, n in enumerate(names) if n in ("press", "click", "Press")), 0)
            action.doAction(press)
            if not settled(app, lambda a: probe.send("state") == "connected", 5):
                fail("the power button's action did not connect")
            expect_text(app, "Connection", "Connected")
            expect_text(app, "Connection", "Disconnect VPN", {pyatspi.ROLE_PUSH_BUTTON})
            buttons = find(app, lambda n: role(n) == pyatspi.ROLE_PUSH_BUTTON and name(n) == "Disconnect VPN")
            if buttons:
                buttons[0].queryAction().doAction(press)
                settled(app, lambda a: probe.send("state") == "disconnected", 5)

        # A modal dialog hides what is behind it.
        probe.send("page 3")
        probe.send("dialog")

        def dialog_only(a):
            dialogs = find(a, lambda n: role(n) == pyatspi.ROLE_DIALOG and showing(n))
            if not dialogs:
                return False
            behind = [n for n, path in walk(a)
                      if role(n) in INTERACTIVE and showing(n) and not any(p in dialogs for p in path)]
            return not behind

        if not settled(app, dialog_only, 5):
            dialogs = find(app, lambda n: role(n) == pyatspi.ROLE_DIALOG and showing(n))
            if not dialogs:
                fail("the subscription dialog is not exposed as a showing dialog")
            for node, path in walk(app):
                if role(node) in INTERACTIVE and showing(node) and not any(p in dialogs for p in path):
                    fail("behind the modal dialog, still showing: %s" % describe(node))
        expect_text(app, "subscription dialog", "Your subscription", {pyatspi.ROLE_DIALOG})
        if not settled(app, lambda a: find(a, lambda n: role(n) == pyatspi.ROLE_PASSWORD_TEXT and showing(n)
                                           and label(n) == "Subscription link")):
            fail("the masked link field is not labelled 'Subscription link'")
        expect_named(app, "subscription dialog")
        # Any button's press action works as a click: "Cancel" closes it.
        cancel = find(app, lambda n: role(n) == pyatspi.ROLE_PUSH_BUTTON and name(n) == "Cancel" and showing(n))
        if cancel:
            cancel[0].queryAction().doAction(0)
            if not settled(app, lambda a: not find(a, lambda n: role(n) == pyatspi.ROLE_DIALOG and showing(n))):
                fail("the dialog's Cancel pressed through its action did not close it")
        probe.send("close")
        expect_text(app, "after the dialog", "Servers", {pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PUSH_BUTTON})
    finally:
        probe.close()
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("every page walked: controls named, status readable, modal dialog alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
