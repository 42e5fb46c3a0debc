#!/usr/bin/python3
"""A stand-in for the Bluetooth service on a private system bus, scriptable over D-Bus.

Serves the name "org.bluez" with the object manager on "/", the profile manager on
"/org/bluez", adapters ("/org/bluez/hciN", org.bluez.Adapter1 with "Powered") and devices
("/org/bluez/hciN/dev_AA_BB_CC_DD_EE_FF", org.bluez.Device1 with "Address", "Paired", "Alias",
"Name", "Connected" and ConnectProfile). ConnectProfile hands one end of a socketpair to the
registered profile's NewConnection and the other end to a headset simulator.

Tests script it through com.tovra.FakeBluez on /com/tovra/FakeBluez: adapters and devices come
and go, and each (address, UUID) pair connects in one of these modes:
  accept    NewConnection with a socket to the simulator, then ConnectProfile succeeds
  fail      ConnectProfile fails with org.bluez.Error.Failed
  hang      ConnectProfile never answers and no connection comes
  silent    ConnectProfile succeeds but no connection comes
  intruder  first a NewConnection for another device, then as accept
  foreign   first a NewConnection from a connection that does not own "org.bluez", then as accept
  vanish    the device disappears and ConnectProfile fails as for an unknown object
Every profile call is written to an event list that the tests read. FailCalls makes the object
manager's GetManagedObjects or the profile manager's RegisterProfile fail with a given D-Bus
error after a number of calls that still succeed.
"""

import os
import socket
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headset_sim  # noqa: E402

PROPS = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
CONTROL = "com.tovra.FakeBluez"
PROFILE = "org.bluez.Profile1"


def device_path(adapter, address):
    return "/org/bluez/%s/dev_%s" % (adapter, address.upper().replace(":", "_"))


class PropObject(dbus.service.Object):
    def __init__(self, bus, path, iface, props):
        super().__init__(bus, path)
        self.path = path
        self.iface = iface
        self.props = props

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != self.iface or name not in self.props:
            raise dbus.exceptions.DBusException("No such property '%s'" % name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dict(self.props) if iface == self.iface else {}


class Adapter(PropObject):
    def __init__(self, bus, name, powered):
        super().__init__(bus, "/org/bluez/" + name, ADAPTER,
                         {"Powered": dbus.Boolean(powered), "Address": "00:00:00:00:00:01"})


class Device(PropObject):
    def __init__(self, fake, adapter, address, props):
        values = {"Address": address.upper(), "Adapter": dbus.ObjectPath("/org/bluez/" + adapter)}
        for k, v in props.items():
            values[str(k)] = v
        super().__init__(fake.bus, device_path(adapter, address), DEVICE, values)
        self.fake = fake
        self.address = address.upper()

    @dbus.service.method(DEVICE, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def ConnectProfile(self, uuid, sender=None, ok=None, err=None):
        self.fake.connect_profile(self, str(uuid), ok, err)


class Fake(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.bus = bus
        self.adapters = {}
        self.devices = {}
        self.profiles = {}  # (sender, path) -> uuid
        self.modes = {}     # (ADDRESS, uuid) -> mode
        self.events = []
        self.headsets = {}  # ADDRESS -> Headset
        self.simulators = {}  # ADDRESS -> argv of an external simulator ("--fd N" is appended)
        self.processes = {}  # ADDRESS -> running external simulator
        self.control = Control(bus, self)
        self.manager = ProfileManager(bus, self)
        self.foreign_bus = None
        self.failures = {}  # method -> [calls still answered, error name, message]

    def log(self, text):
        self.events.append(text)

    def check_failure(self, method):
        f = self.failures.get(method)
        if f is None:
            return
        if f[0] > 0:
            f[0] -= 1
            return
        raise dbus.exceptions.DBusException(f[2], name=f[1])

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        self.check_failure("GetManagedObjects")
        out = {}
        for obj in list(self.adapters.values()) + list(self.devices.values()):
            out[dbus.ObjectPath(obj.path)] = {obj.iface: dict(obj.props)}
        return out

    def profile_for(self, uuid):
        """The latest registration for the UUID."""
        found = None
        for (sender, path), u in self.profiles.items():
            if u == uuid:
                found = (sender, path)
        return found

    def connect_profile(self, device, uuid, ok, err):
        self.log("ConnectProfile %s %s" % (device.path, uuid))
        mode = self.modes.get((device.address, uuid), self.modes.get(("*", uuid), "accept"))
        if mode == "hang":
            return
        if mode == "fail":
            err(dbus.exceptions.DBusException("br-connection-refused", name="org.bluez.Error.Failed"))
            return
        if mode == "silent":
            ok()
            return
        if mode == "vanish":
            self.remove_device(device.path)
            err(dbus.exceptions.DBusException("Method \"ConnectProfile\" with signature \"s\" on "
                                              "interface \"org.bluez.Device1\" doesn't exist",
                                              name="org.freedesktop.DBus.Error.UnknownObject"))
            return
        target = self.profile_for(uuid)
        if target is None:
            err(dbus.exceptions.DBusException("Profile not available", name="org.bluez.Error.NotAvailable"))
            return
        sender, path = target

        def accept(*_):
            self.offer(self.bus, sender, path, device.path, device.address, ok, err)

        if mode == "intruder":
            other = device_path(device.path.split("/")[3], "00:11:22:33:44:55")
            self.offer(self.bus, sender, path, other, None, accept, accept)
        elif mode == "foreign":
            if self.foreign_bus is None:
                self.foreign_bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
            self.offer(self.foreign_bus, sender, path, device.path, None, accept, accept)
        else:
            accept()

    def offer(self, bus, sender, path, dev_path, address, ok, err):
        """Calls NewConnection with a new socket; a connection that is accepted goes to a
        simulated headset (when `address` is given)."""
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        fd = dbus.types.UnixFd(theirs)
        theirs.close()
        profile = bus.get_object(sender, path, introspect=False)
        via = "foreign" if bus is not self.bus else "bluez"

        def done():
            self.log("NewConnection %s %s accepted" % (dev_path, via))
            if address is not None and address in self.simulators:
                self.start_simulator(address, mine)
            elif address is not None:
                old = self.headsets.pop(address, None)
                if old:
                    old.close()
                self.headsets[address] = headset_sim.Headset(mine)
            else:
                mine.close()
            ok()

        def failed(e):
            self.log("NewConnection %s %s rejected %s" % (dev_path, via, e.get_dbus_name()))
            mine.close()
            err(dbus.exceptions.DBusException(e.get_dbus_message() or "rejected", name="org.bluez.Error.Failed"))

        profile.NewConnection(dbus.ObjectPath(dev_path), fd, dbus.Dictionary({}, signature="sv"),
                              signature="oha{sv}", dbus_interface=PROFILE,
                              reply_handler=done, error_handler=failed, timeout=30)

    def start_simulator(self, address, sock):
        """Hands the link to an external simulator process; the previous one for the address
        (an older link) is left to end when its far side closes."""
        argv = self.simulators[address] + ["--fd", str(sock.fileno())]
        self.processes[address] = subprocess.Popen(argv, pass_fds=(sock.fileno(),))
        self.log("Simulator %s started" % address)
        sock.close()

    def remove_device(self, path):
        dev = self.devices.pop(path, None)
        if dev:
            dev.remove_from_connection()


class ProfileManager(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/org/bluez")
        self.fake = fake

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}", out_signature="",
                         sender_keyword="sender")
    def RegisterProfile(self, path, uuid, options, sender=None):
        opts = ",".join("%s=%s" % (k, options[k]) for k in sorted(options))
        self.fake.log("RegisterProfile %s %s %s %s" % (sender, path, uuid, opts))
        self.fake.check_failure("RegisterProfile")
        if (str(sender), str(path)) in self.fake.profiles:
            raise dbus.exceptions.DBusException("UUID already registered", name="org.bluez.Error.AlreadyExists")
        self.fake.profiles[(str(sender), str(path))] = str(uuid)

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o", out_signature="",
                         sender_keyword="sender")
    def UnregisterProfile(self, path, sender=None):
        self.fake.log("UnregisterProfile %s %s" % (sender, path))
        if self.fake.profiles.pop((str(sender), str(path)), None) is None:
            raise dbus.exceptions.DBusException("Profile does not exist", name="org.bluez.Error.DoesNotExist")


class Control(dbus.service.Object):
    def __init__(self, bus, fake):
        super().__init__(bus, "/com/tovra/FakeBluez")
        self.fake = fake

    @dbus.service.method(CONTROL, in_signature="sb")
    def AddAdapter(self, name, powered):
        self.fake.adapters[name] = Adapter(self.fake.bus, str(name), bool(powered))

    @dbus.service.method(CONTROL, in_signature="sb")
    def SetPowered(self, name, powered):
        self.fake.adapters[name].props["Powered"] = dbus.Boolean(powered)

    @dbus.service.method(CONTROL, in_signature="s")
    def RemoveAdapter(self, name):
        adapter = self.fake.adapters.pop(name)
        adapter.remove_from_connection()

    @dbus.service.method(CONTROL, in_signature="ssa{sv}")
    def AddDevice(self, adapter, address, props):
        dev = Device(self.fake, str(adapter), str(address), props)
        self.fake.devices[dev.path] = dev

    @dbus.service.method(CONTROL, in_signature="sss")
    def SetMode(self, address, uuid, mode):
        self.fake.modes[(str(address).upper(), str(uuid))] = str(mode)

    @dbus.service.method(CONTROL, in_signature="sas")
    def SetSimulator(self, address, argv):
        """Accepted links to `address` go to the program `argv` (called with "--fd N" added)
        instead of the built-in simulator; an empty list goes back to the built-in one."""
        if argv:
            self.fake.simulators[str(address).upper()] = [str(a) for a in argv]
        else:
            self.fake.simulators.pop(str(address).upper(), None)

    @dbus.service.method(CONTROL, in_signature="suss")
    def FailCalls(self, method, answered, name, message):
        """After `answered` more calls that succeed, every call of `method` fails with the error
        `name` and `message`; an empty name lets the method succeed again."""
        if name:
            self.fake.failures[str(method)] = [int(answered), str(name), str(message)]
        else:
            self.fake.failures.pop(str(method), None)

    @dbus.service.method(CONTROL, out_signature="as")
    def Events(self):
        return self.fake.events

    @dbus.service.method(CONTROL, in_signature="s", out_signature="as")
    def Profiles(self, _unused):
        return ["%s %s %s" % (s, p, u) for (s, p), u in sorted(self.fake.profiles.items())]

    @dbus.service.method(CONTROL, in_signature="s", out_signature="ay")
    def HeadsetReceived(self, address):
        h = self.fake.headsets.get(str(address).upper())
        return dbus.ByteArray(h.snapshot() if h else b"")

    @dbus.service.method(CONTROL, in_signature="su")
    def HeadsetSend(self, address, count):
        """Sends `count` bytes at once; byte i of the burst is i % 251."""
        h = self.fake.headsets[str(address).upper()]
        h.send(bytes(i % 251 for i in range(int(count))))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def HeadsetClosed(self, address):
        h = self.fake.headsets.get(str(address).upper())
        return bool(h and h.closed.is_set())

    @dbus.service.method(CONTROL, in_signature="s")
    def HeadsetHangUp(self, address):
        h = self.fake.headsets.get(str(address).upper())
        if h:
            h.close()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    fake = Fake(bus)
    bus.request_name("org.bluez")
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: (loop.quit(), False)[1])
    loop.run()
    for proc in fake.processes.values():
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
