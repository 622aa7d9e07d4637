#!/usr/bin/python3
"""Makes one device of the fake bluetoothd (python3-dbusmock's bluez5) bond as bluetoothd
does: Pair() takes a while, a second Pair() meanwhile answers InProgress, CancelPairing()
ends the bonding under way with AuthenticationCanceled, and each client registers an agent
of its own (the template keeps one per object path, for every client together).

Usage: /usr/bin/python3 bluez_bonding.py BUS_ADDRESS DEVICE_PATH BONDING_MS
(Debian's own python3, which has the dbus package dbusmock runs on.)"""

import sys

import dbus

PAIR = """
from gi.repository import GLib
ok, err = _['ok'], _['err']
if self.paired:
    err(dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists'))
elif getattr(self, 'bonding', None):
    err(dbus.exceptions.DBusException('In Progress', name='org.bluez.Error.InProgress'))
else:
    self.bonding = ok
    self.cancel = err
    def bonded(device=self):
        if device.bonding:
            done, device.bonding = device.bonding, None
            props = device.props['org.bluez.Device1']
            device.PairDevice(Path(props['Adapter']).name, props['Address'], 0x240404)
            done()
        return False
    GLib.timeout_add(self.bonding_ms, bonded)
"""

CANCEL_PAIRING = """
if not getattr(self, 'bonding', None):
    raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
self.bonding = None
self.cancel(dbus.exceptions.DBusException('Authentication Canceled', name='org.bluez.Error.AuthenticationCanceled'))
"""

# Pair() answers later, from the mock's loop: dbus-python hands such a method the two
# callbacks named here instead of sending its return value.
ANSWER_LATER = """
self.bonding_ms = args[0]
self.methods['org.bluez.Device1']['Pair'][3]._dbus_async_callbacks = ('ok', 'err')
"""


def main(address, device, bonding_ms):
    bus = dbus.bus.BusConnection(address)

    def mock(path):
        return dbus.Interface(bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")

    mock("/org/bluez").AddMethod("org.bluez.AgentManager1", "RegisterAgent", "os", "", "")
    mock("/org/bluez").AddMethod("org.bluez.AgentManager1", "UnregisterAgent", "o", "", "")
    mock(device).AddMethod("org.bluez.Device1", "Pair", "", "", PAIR)
    mock(device).AddMethod("org.bluez.Device1", "CancelPairing", "", "", CANCEL_PAIRING)
    # A method of the device's own interface, so that the mock serves it.
    mock(device).AddMethod("org.bluez.Device1", "BondLikeBluetoothd", "i", "", ANSWER_LATER)
    dbus.Interface(bus.get_object("org.bluez", device), "org.bluez.Device1").BondLikeBluetoothd(dbus.Int32(bonding_ms))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
