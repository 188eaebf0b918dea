# A window that drags files (text/uri-list), for the end-to-end test of file drops:
#   /usr/bin/python3 drag_source.py <path>...   prints "ready" once it is shown at (0, 0).
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

uris = [Gio.File.new_for_path(path).get_uri() for path in sys.argv[1:]]

window = Gtk.Window(title='QvDragSource')
window.set_default_size(160, 120)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label='drag me'))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new('text/uri-list', 0, 0)],
                    Gdk.DragAction.COPY)
box.connect('drag-data-get', lambda widget, context, data, info, time: data.set_uris(uris))
window.add(box)
window.connect('destroy', Gtk.main_quit)
window.connect('map-event', lambda *args: print('ready', flush=True))
window.show_all()
Gtk.main()
