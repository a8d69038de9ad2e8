"""What builds of the desktop program before this one left on disk: their
main window's view, on WebKit's default web context with its website data
kept on disk under the program's name, loaded the cloud's canvas with the
bearer in its address. This loads each ADDRESS in turn the same way, in the
session and home it is run in, and ends once each page is loaded and WebKit
has had time to write its cache and what the page's script kept.

usage: earlier_cache.py ADDRESS..."""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

GLib.set_prgname("corvane-app")
Gtk.init([])
window = Gtk.Window()
view = WebKit2.WebView()
window.add(view)
loop = GLib.MainLoop()
finished = []


def changed(view, event):
    if event == WebKit2.LoadEvent.FINISHED:
        finished.append(time.monotonic())
        # The network process writes its cache entry a moment after the load.
        GLib.timeout_add(1500, loop.quit)


view.connect("load-changed", changed)
window.show_all()
for address in sys.argv[1:]:
    # A page that never loads ends the wait in 30 s, and the run fails.
    limit = [GLib.timeout_add_seconds(30, lambda: limit.clear() or loop.quit())]
    view.load_uri(address)
    loop.run()
    if limit:
        GLib.source_remove(limit[0])
window.destroy()
# Let the web and network processes hear that the view went.
deadline = time.monotonic() + 1
while time.monotonic() < deadline:
    GLib.MainContext.default().iteration(False)
    time.sleep(0.05)
sys.exit(0 if len(finished) == len(sys.argv) - 1 else 1)
