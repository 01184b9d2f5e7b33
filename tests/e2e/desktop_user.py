"""What a user's desktop gives the desktop shell, and what the user does there, for the end-to-end tests.

  desktop_user.py dashboard PORT PAGE   a dashboard that serves PAGE and prints every GET it is asked
  desktop_user.py microphone FILE TONE  plays a second of near silence, TONE seconds of a loud tone, then
                                        near silence into FILE, in real time (48 kHz stereo 32-bit floats)
  desktop_user.py notifications         the desktop's notification service; prints each notification
  desktop_user.py accessibility         starts the desktop's accessibility bus and registry, as a session
                                        does at login; prints "ready" once the registry answers
  desktop_user.py tray PID LABEL        clicks the item of this label in the tray menu of process PID
  desktop_user.py press PID NAME        presses the button of this name in a window of process PID
  desktop_user.py shown PID TEXT        waits until a window of process PID shows TEXT
  desktop_user.py shot FILE             saves the whole screen as a PNG file

These use the session bus of DBUS_SESSION_BUS_ADDRESS and the X display of DISPLAY.
"""

import array
import ctypes
import http.server
import os
import math
import sys
import time
import urllib.parse

import gi

gi.require_version("Gio", "2.0")


def dashboard(port, page_path):
    page = open(page_path, "rb").read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            print("GET", self.path, flush=True)
            path = urllib.parse.urlsplit(self.path).path
            if path == "/api/auth/desktop":
                self.send_response(302)
                self.send_header("Location", "/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body, kind = (page, "text/html; charset=utf-8") if path == "/" else (b"{}", "application/json")
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler).serve_forever()


def microphone(path, tone):
    rate, block = 48000, 960
    # Opening waits until the sound system opens the file for reading.
    out = open(path, "wb", buffering=0)
    print("playing", flush=True)
    start = time.monotonic()
    written = 0
    while True:
        frames = array.array("f")
        for i in range(block):
            t = (written + i) / rate
            if 1.0 <= t < 1.0 + float(tone):
                value = 0.3 * math.sin(2 * math.pi * 440 * t)
            else:
                value = 0.001 * ((written + i) * 7919 % 13) / 13
            frames.append(value)
            frames.append(value)
        try:
            out.write(frames.tobytes())
        except BrokenPipeError:
            return
        written += block
        ahead = written / rate - (time.monotonic() - start)
        if ahead > 0.05:
            time.sleep(ahead - 0.05)


NOTIFICATIONS = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""


def notifications():
    from gi.repository import Gio, GLib

    shown = [0]

    def answer(connection, sender, path, interface, method, args, invocation):
        if method == "Notify":
            shown[0] += 1
            print("notification", args[3], "|", args[4], flush=True)
            invocation.return_value(GLib.Variant("(u)", (shown[0],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "test", "1", "1.2")))
        else:
            invocation.return_value(GLib.Variant("(as)", (["body"],)))

    def acquired(connection, name):
        print("ready", flush=True)

    def registered(connection, name):
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS)
        connection.register_object("/org/freedesktop/Notifications", info.interfaces[0], answer)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     registered, acquired, None)
    GLib.MainLoop().run()


def accessibility():
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    deadline = time.monotonic() + 60
    while True:
        try:
            Atspi.get_desktop(0).get_child_count()
            print("ready", flush=True)
            return 0
        except GLib.Error as error:
            if time.monotonic() > deadline:
                print("the registry does not answer:", error.message, flush=True)
                return 1
            time.sleep(0.2)


def call(bus, destination, path, interface, method, args, reply=None):
    from gi.repository import GLib

    return bus.call_sync(destination, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None, 0, 5000, None)


def tray(pid, label):
    """The tray menu as the program exports it on the session bus, clicked as a tray host would."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu = "/org/ayatana/NotificationItem/main/Menu"
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                 None, "(as)")[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
            if owner != int(pid):
                continue
            layout = call(bus, name, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, 1, ["label"])), "(u(ia{sv}av))")
        except GLib.Error:
            continue
        for item, properties, _ in layout[1][2]:
            if properties.get("label") == label:
                call(bus, name, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)))
                print("clicked", label, flush=True)
                return 0
    print("no tray item", label, flush=True)
    return 1


def press(pid, name):
    """Through the accessibility interface, which finds a button by its name as a screen reader would."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    button = accessible_of(
        pid, lambda node: node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name)
    if button is None:
        print("no button", name, flush=True)
        return 1
    Atspi.Action.do_action(button, 0)
    print("pressed", name, flush=True)
    return 0


def accessible_of(pid, wanted, seen=None):
    """The first node of process PID's accessibility tree that `wanted` takes, within 60 seconds. When none
    does, `seen` gets the lines of the program's tree as it is then, or what kept it from being read."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    def find(node, depth):
        if node is None or depth > 40:
            return None
        try:
            if wanted(node):
                return node
            for i in range(node.get_child_count()):
                found = find(node.get_child_at_index(i), depth + 1)
                if found is not None:
                    return found
        except GLib.Error:
            return None
        return None

    def lines(node, depth, out):
        if node is None or depth > 40:
            return
        try:
            try:
                text = Atspi.Text.get_text(node, 0, -1)
            except Exception:
                text = ""
            out.append("%s%s: %s %s" % ("  " * depth, node.get_role_name(), node.get_name() or "", text))
            for i in range(node.get_child_count()):
                lines(node.get_child_at_index(i), depth + 1, out)
        except GLib.Error as error:
            out.append("%s(%s)" % ("  " * depth, error.message))

    # Each of the desktop's programs on its own: one that ended while it was read, or that cannot say its
    # process, leaves the others to be read.
    problems = []

    def programs():
        try:
            desktop = Atspi.get_desktop(0)
            count = desktop.get_child_count()
        except GLib.Error as error:
            problems.append("the desktop: " + error.message)
            return
        for i in range(count):
            try:
                program = desktop.get_child_at_index(i)
                if program is not None and program.get_process_id() == int(pid):
                    yield program
            except GLib.Error as error:
                problems.append("a program of the desktop: " + error.message)

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        problems.clear()
        for program in programs():
            found = find(program, 0)
            if found is not None:
                return found
        time.sleep(0.2)
    if seen is not None:
        problems.clear()
        for program in programs():
            lines(program, 0, seen)
        seen.extend(problems)
    return None


def desktop_programs():
    """The programs on the accessibility desktop, each with its process, as one line."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    found = []
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            try:
                program = desktop.get_child_at_index(i)
                found.append("%s (%s)" % (program.get_name(), program.get_process_id()))
            except GLib.Error as error:
                found.append("(%s)" % error.message)
    except GLib.Error as error:
        return "the desktop cannot be read: " + error.message
    return "the accessibility desktop's programs: " + (", ".join(found) or "none")


def x_windows():
    """The X server's top-level windows, each with its title and the process that says it made it."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = x.XOpenDisplay(None)
    if not display:
        return "the X server cannot be reached"
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                     ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]

    def prop(window, name, kind):
        actual, fmt, count, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                           ctypes.c_void_p())
        atom = x.XInternAtom(display, name, 0)
        if x.XGetWindowProperty(display, window, atom, 0, 1024, 0, 0, ctypes.byref(actual), ctypes.byref(fmt),
                                ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 \
                or not data.value:
            return None
        try:
            if kind == "cardinal":
                return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
            return ctypes.string_at(data, count.value).decode("utf-8", "replace")
        finally:
            x.XFree(data)

    root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), \
        ctypes.c_uint()
    x.XQueryTree(display, x.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                 ctypes.byref(children), ctypes.byref(count))
    found = []
    for i in range(count.value):
        window = children[i]
        pid = prop(window, b"_NET_WM_PID", "cardinal")
        if pid is not None:
            found.append("%s (%s)" % (prop(window, b"_NET_WM_NAME", "text") or prop(window, b"WM_NAME", "text"),
                                      pid))
    if children:
        x.XFree(children)
    return "the X server's windows that name their process: " + (", ".join(found) or "none")


def process_state(pid):
    """Whether the process lives, what it is waiting in, and whether it loaded the toolkit's accessibility."""
    base = "/proc/%s" % pid
    try:
        with open(base + "/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        with open(base + "/wchan") as wchan:
            waits = wchan.read()
        with open(base + "/maps") as maps:
            mapped = maps.read()
    except OSError as error:
        return "the process: " + str(error)
    libraries = [name for name in ("libgtk-3", "libatk-bridge", "libwebkit2gtk") if name in mapped]
    return "the process: state %s, main thread waiting in %s, %s processor ticks, %s threads, loaded %s" % (
        fields[0], waits or "-", int(fields[11]) + int(fields[12]), fields[17], ", ".join(libraries) or "none")


def shown(pid, text):
    """Through the accessibility interface, as a screen reader reads the window."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def says(node):
        if text in (node.get_name() or ""):
            return True
        try:
            return text in Atspi.Text.get_text(node, 0, -1)
        except Exception:
            return False

    seen = []
    if accessible_of(pid, says, seen) is None:
        print("not shown", text, flush=True)
        print("what the program showed:" if seen else "no window of the program", flush=True)
        for line in seen:
            print(line, flush=True)
        if not seen:
            for line in (desktop_programs(), x_windows(), process_state(pid)):
                print(line, flush=True)
        return 1
    print("shown", text, flush=True)
    return 0


def shot(path):
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    screen = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(screen, 0, 0, screen.get_width(), screen.get_height())
    picture.savev(path, "png", [], [])
    return 0


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "dashboard":
        dashboard(*args)
    elif command == "microphone":
        microphone(*args)
    elif command == "notifications":
        notifications()
    elif command == "accessibility":
        sys.exit(accessibility())
    elif command == "tray":
        sys.exit(tray(*args))
    elif command == "press":
        sys.exit(press(*args))
    elif command == "shown":
        sys.exit(shown(*args))
    elif command == "shot":
        sys.exit(shot(*args))
    else:
        sys.exit("unknown command " + command)
