# Drives the BlueZ mock on a private bus for the Bluetooth LE printer tests.
#   ble_mock.py ADDRESS setup   -> adds an adapter, a printer with GATT objects and a second device
#   ble_mock.py ADDRESS writes  -> prints the WriteValue calls of the printer's characteristics as JSON
import json
import sys

import dbus

address, command = sys.argv[1], sys.argv[2]
bus = dbus.bus.BusConnection(address)
MOCK = 'org.freedesktop.DBus.Mock'
DEV = '/org/bluez/hci0/dev_AA_BB_CC_0D_0E_0F'
CHARS = [DEV + '/service0010/char0011', DEV + '/service0010/char0013', DEV + '/service0020/char0021']


def mock_of(path):
    return dbus.Interface(bus.get_object('org.bluez', path), MOCK)


if command == 'setup':
    bluez = dbus.Interface(bus.get_object('org.bluez', '/org/bluez'), 'org.bluez.Mock')
    bluez.AddAdapter('hci0', 'till')
    bluez.AddDevice('hci0', '11:22:33:44:55:66', 'Headphones')
    dev = bluez.AddDevice('hci0', 'AA:BB:CC:0D:0E:0F', 'Receipt BLE')
    # Connecting resolves the services, as BlueZ does.
    mock_of(dev).AddMethod('org.bluez.Device1', 'Connect', '', '',
                           "self.UpdateProperties('org.bluez.Device1', "
                           "{'Connected': dbus.Boolean(True, variant_level=1), "
                           "'ServicesResolved': dbus.Boolean(True, variant_level=1)})")
    root = mock_of('/')
    services = [(DEV + '/service0010', '000018f0-0000-1000-8000-00805f9b34fb'),
                (DEV + '/service0020', '0000ae30-0000-1000-8000-00805f9b34fb')]
    for path, uuid in services:
        root.AddObject(path, 'org.bluez.GattService1',
                       {'UUID': uuid, 'Device': dbus.ObjectPath(dev), 'Primary': True}, [])
    chars = [
        # Lowest UUID of the lowest service, but only readable: skipped.
        (CHARS[0], services[0][0], '00002af0-0000-1000-8000-00805f9b34fb', ['read', 'notify']),
        # Write and write-without-response: chosen, written without response.
        (CHARS[1], services[0][0], '00002af1-0000-1000-8000-00805f9b34fb', ['write', 'write-without-response']),
        (CHARS[2], services[1][0], '00000001-0000-1000-8000-00805f9b34fb', ['write']),
    ]
    for path, service, uuid, flags in chars:
        root.AddObject(path, 'org.bluez.GattCharacteristic1',
                       {'UUID': uuid, 'Service': dbus.ObjectPath(service),
                        'Flags': dbus.Array(flags, signature='s')},
                       [('WriteValue', 'aya{sv}', '', '')])
    print('ready')
elif command == 'writes':
    out = {}
    for path in CHARS:
        calls = mock_of(path).GetMethodCalls('WriteValue')
        out[path.rsplit('/', 1)[1]] = [[bytes(bytearray(args[0])).hex(), str(args[1].get('type', ''))]
                                       for _, args in calls]
    print(json.dumps(out))
