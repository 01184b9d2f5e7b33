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
import http.server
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

    # Asking the desktop starts the bus and the registry, and waits for them.
    try:
        Atspi.get_desktop(0).get_child_count()
    except GLib.Error as error:
        print("the registry does not answer:", error.message, flush=True)
        return 1
    print("ready", flush=True)
    return 0


def call(bus, destination, path, interface, method, args, reply=None):
    from gi.repository import GLib

    return bus.call_sync(destination, path, interface, method, args,
                         GLib.VariantType(reply) if reply else None, 0, 5000, None)


def names_of(bus, pid):
    """The unique names on `bus` of the connections of process PID."""
    from gi.repository import GLib

    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                 None, "(as)")[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            continue
        if owner == int(pid):
            yield name


def tray(pid, label):
    """The tray menu as the program exports it on the session bus, clicked as a tray host would."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    menu = "/org/ayatana/NotificationItem/main/Menu"
    for name in names_of(bus, pid):
        try:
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


def desktop_programs(problems):
    """Each program of the accessibility desktop with its process. One that ended while it was read, or that
    cannot say its process, leaves the others to be read, and what kept it goes to `problems`."""
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    try:
        desktop = Atspi.get_desktop(0)
        count = desktop.get_child_count()
    except GLib.Error as error:
        problems.append("the desktop: " + error.message)
        return
    for i in range(count):
        try:
            program = desktop.get_child_at_index(i)
            if program is not None:
                yield program, program.get_process_id()
        except GLib.Error as error:
            problems.append("a program of the desktop: " + error.message)


def accessible_of(pid, wanted, seen=None):
    """The first node of process PID's accessibility tree that `wanted` takes, within 60 seconds. When none
    does, `seen` gets the lines of the program's tree as it is then or, when the program is not on the
    desktop, what tells why; and what kept either from being read."""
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

    def name_of(program):
        # A program that ended since the desktop was read no longer answers.
        try:
            return program.get_name()
        except GLib.Error as error:
            return "(%s)" % error.message

    problems = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        problems.clear()
        for program, process in desktop_programs(problems):
            if process == int(pid):
                found = find(program, 0)
                if found is not None:
                    return found
        time.sleep(0.2)
    if seen is not None:
        problems.clear()
        programs = list(desktop_programs(problems))
        mine = [program for program, process in programs if process == int(pid)]
        if mine:
            seen.append("what the program showed:")
            for program in mine:
                lines(program, 0, seen)
        else:
            seen.append("no window of the program")
            seen.append("the accessibility desktop's programs: " +
                        (", ".join("%s (%s)" % (name_of(program), process) for program, process in programs)
                         or "none"))
            seen.append(accessibility_bus_connections(pid))
            seen.extend(process_state(pid))
        seen.extend(problems)
    return None


def accessibility_bus_connections(pid):
    """The connections of process PID to the session's accessibility bus, which its toolkit's bridge makes."""
    from gi.repository import Gio, GLib

    try:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")[0]
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        try:
            names = list(names_of(bus, pid))
        finally:
            bus.close_sync(None)
    except GLib.Error as error:
        return "the accessibility bus cannot be read: " + error.message
    return "the process's connections to the accessibility bus %s: %s" % (address, ", ".join(names) or "none")


def process_state(pid):
    """What the process is doing, and the environment that decides which bus its toolkit's bridge joins."""
    base = "/proc/%s" % pid
    out = []
    try:
        with open(base + "/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        out.append("the process: state %s, %s processor ticks, %s threads" %
                   (fields[0], int(fields[11]) + int(fields[12]), fields[17]))
    except OSError as error:
        return ["the process: " + str(error)]
    try:
        with open(base + "/wchan") as wchan:
            out.append("its main thread waits in " + (wchan.read() or "-"))
    except OSError as error:
        out.append("its main thread: " + str(error))
    try:
        with open(base + "/environ", "rb") as environ:
            entries = environ.read().split(b"\0")
        wanted = (b"NO_AT_BRIDGE=", b"GTK_A11Y=", b"AT_SPI_BUS_ADDRESS=", b"DBUS_SESSION_BUS_ADDRESS=",
                  b"DISPLAY=", b"WAYLAND_DISPLAY=")
        out.append("its environment: " + (" ".join(entry.decode("utf-8", "replace") for entry in entries
                                                   if entry.startswith(wanted)) or "none of the desktop's"))
    except OSError as error:
        out.append("its environment: " + str(error))
    return out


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
        for line in seen:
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
