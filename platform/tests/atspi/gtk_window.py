#!/usr/bin/python3
# A GTK 3 window for the accessibility tests, spoken to in lines on stdin/stdout:
#   "focus <name>"  gives the widget the keyboard focus; answers "focused <name>"
#   "text <name>"   answers "text <hex of the widget's text>"
#   "present"       asks for the window to be activated; answers "presented"
#   "select <name> <start> <end>"  selects those characters of the entry or text view
#                   (start = end: nothing); answers "selected <name>"
#   "primary <hex>" makes this process own PRIMARY with the text (as a browser that keeps
#                   it after its highlight went); answers "primary"
# and says "activated <hex of its text>" when Enter is pressed in the entry.
# Its widgets: entry, textview, list, button, password, terminal (a VTE terminal where
# gir1.2-vte is installed). It prints "ready <pid> <terminal|no-terminal>" once its
# window is active, "active <0|1>" on each change after that. Argument 1 is its
# program name (the application's accessible name), argument 2 the window title.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

GLib.set_prgname(sys.argv[1] if len(sys.argv) > 1 else "murmex-a11y-window")
try:
    gi.require_version("Vte", "2.91")
    from gi.repository import Vte  # noqa: E402
except (ValueError, ImportError):
    Vte = None


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title=sys.argv[2] if len(sys.argv) > 2 else "Accessibility window")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
widgets = {}
widgets["entry"] = Gtk.Entry()
widgets["entry"].set_text("typed before")
widgets["entry"].connect("activate", lambda e: say("activated " + e.get_text().encode().hex()))
widgets["textview"] = Gtk.TextView()
widgets["textview"].get_buffer().set_text("first line\nsecond line")
widgets["list"] = Gtk.ListBox()
for label in ("one", "two"):
    widgets["list"].add(Gtk.Label(label=label))
widgets["button"] = Gtk.Button(label="Press")
widgets["password"] = Gtk.Entry()
widgets["password"].set_visibility(False)
widgets["password"].set_text("hunter2")
if Vte is not None:
    widgets["terminal"] = Vte.Terminal()
    widgets["terminal"].set_size(40, 4)
for widget in widgets.values():
    box.add(widget)
window.add(box)
window.connect("destroy", Gtk.main_quit)

announced = [False]


def on_active(*_):
    if window.is_active() and not announced[0]:
        announced[0] = True
        widgets["entry"].grab_focus()
        say("ready %d %s" % (os.getpid(), "terminal" if Vte is not None else "no-terminal"))
    elif announced[0]:
        say("active %d" % (1 if window.is_active() else 0))


window.connect("notify::is-active", on_active)


def focus(name, tries=[0]):
    widget = widgets.get(name)
    if widget is None:
        say("error no widget " + name)
        return False
    if name == "list":
        row = widget.get_row_at_index(0)
        row.grab_focus()
        target = row
    else:
        widget.grab_focus()
        target = widget
    # Answered once GTK took the focus and the accessibility bridge had a turn to tell.
    def answer():
        if target.has_focus():
            say("focused " + name)
            return False
        return True
    GLib.timeout_add(20, answer)
    return False


def text_of(name):
    widget = widgets[name]
    if isinstance(widget, Gtk.TextView):
        buf = widget.get_buffer()
        return buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
    return widget.get_text()


def select(name, start, end):
    widget = widgets[name]
    if isinstance(widget, Gtk.TextView):
        buf = widget.get_buffer()
        buf.select_range(buf.get_iter_at_offset(start), buf.get_iter_at_offset(end))
    else:
        widget.select_region(start, end)
    # Answered after the accessibility bridge had a turn to tell of the change.
    GLib.timeout_add(20, lambda: say("selected " + name) and False)


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    word, _, rest = line.strip().partition(" ")
    if word == "focus":
        focus(rest)
    elif word == "text":
        say("text " + text_of(rest).encode().hex())
    elif word == "select":
        name, start, end = rest.split(" ")
        select(name, int(start), int(end))
    elif word == "primary":
        Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY).set_text(bytes.fromhex(rest).decode(), -1)
        say("primary")
    elif word == "present":
        window.present()
        say("presented")
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
window.show_all()
window.present()
Gtk.main()
