#!/usr/bin/env python3
"""A notification area for the screenshot harness, which Xvfb lacks.
tray_host.py X Y SIZE: owns the screen's system tray selection with a
SIZE x SIZE window at X, Y, docks the first icon that asks (the XEmbed
system tray protocol) and prints, one line each, flushed:
  ready                    once it owns the selection;
  docked X Y SIZE          once an icon sits in its window;
  menu X Y WIDTH HEIGHT    whenever a pop-up menu is mapped.
It runs until it is ended."""
import sys

from Xlib import X, display
from Xlib.protocol import event

SYSTEM_TRAY_REQUEST_DOCK = 0
XEMBED_EMBEDDED_NOTIFY = 0


def say(line):
    print(line, flush=True)


class TrayHost:
    def __init__(self, x, y, size):
        self.x, self.y, self.size = x, y, size
        self.display = display.Display()
        self.root = self.display.screen().root
        self.atom = {name: self.display.intern_atom(name) for name in (
            "_NET_SYSTEM_TRAY_S%d" % self.display.get_default_screen(), "_NET_SYSTEM_TRAY_OPCODE",
            "_NET_SYSTEM_TRAY_ORIENTATION", "MANAGER", "_XEMBED", "_NET_WM_WINDOW_TYPE",
            "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")}
        self.selection = self.atom["_NET_SYSTEM_TRAY_S%d" % self.display.get_default_screen()]
        self.window = self.root.create_window(x, y, size, size, 0, X.CopyFromParent,
                                              background_pixel=self.display.screen().white_pixel,
                                              event_mask=X.StructureNotifyMask | X.PropertyChangeMask,
                                              override_redirect=True)
        self.window.map()
        # Pop-up menus are override-redirect windows of the root.
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)

    def own(self):
        # A server time stamp from a property change on our own window.
        self.window.change_property(self.atom["_NET_SYSTEM_TRAY_ORIENTATION"], 6, 32, [0])
        self.display.flush()
        while True:
            e = self.display.next_event()
            if e.type == X.PropertyNotify and e.window == self.window:
                stamp = e.time
                break
        self.window.set_selection_owner(self.selection, stamp)
        if self.display.get_selection_owner(self.selection) != self.window:
            sys.exit("tray_host: another program owns the system tray")
        announce = event.ClientMessage(window=self.root, client_type=self.atom["MANAGER"],
                                       data=(32, [stamp, self.selection, self.window.id, 0, 0]))
        self.root.send_event(announce, event_mask=X.StructureNotifyMask)
        self.display.flush()
        say("ready")

    def dock(self, icon_id):
        icon = self.display.create_resource_object("window", icon_id)
        icon.reparent(self.window, 0, 0)
        icon.configure(width=self.size, height=self.size)
        icon.map()
        notify = event.ClientMessage(window=icon, client_type=self.atom["_XEMBED"],
                                     data=(32, [X.CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, self.window.id, 0]))
        icon.send_event(notify)
        self.display.sync()
        say("docked %d %d %d" % (self.x, self.y, self.size))

    def is_menu(self, window):
        try:
            kind = window.get_full_property(self.atom["_NET_WM_WINDOW_TYPE"], X.AnyPropertyType)
        except Exception:  # gone already
            return False
        menus = (self.atom["_NET_WM_WINDOW_TYPE_POPUP_MENU"], self.atom["_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"])
        return kind is not None and any(value in menus for value in kind.value)

    def handle(self, e):
        if e.type == X.ClientMessage and e.client_type == self.atom["_NET_SYSTEM_TRAY_OPCODE"]:
            if e.data[1][1] == SYSTEM_TRAY_REQUEST_DOCK:
                self.dock(e.data[1][2])
        elif e.type == X.MapNotify and e.event == self.root and e.override and self.is_menu(e.window):
            geometry = e.window.get_geometry()
            say("menu %d %d %d %d" % (geometry.x, geometry.y, geometry.width, geometry.height))

    def run(self):
        while True:
            self.handle(self.display.next_event())


if __name__ == "__main__":
    host = TrayHost(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]))
    host.own()
    host.run()
