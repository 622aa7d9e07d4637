// A fake bluetoothd for tests: a private dbus-daemon with python3-dbusmock's bluez5
// template on it, DBUS_SYSTEM_BUS_ADDRESS pointing there, and calls that script it. Both
// programs end with the fixture, or with the test process however it ends.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch.h"

namespace tamri::test {

class BluezMock {
 public:
  // Starts the bus and the mock; ready() tells whether both came up.
  BluezMock();
  ~BluezMock();
  BluezMock(const BluezMock&) = delete;
  BluezMock& operator=(const BluezMock&) = delete;

  bool ready() const { return ready_; }
  const std::string& bus_address() const { return address_; }

  // Back to the bare template: no adapters, no devices, no added methods.
  void reset();

  // The template's helpers; each answers the new object's path.
  std::string add_adapter(const std::string& name = "hci0");
  std::string add_device(const std::string& adapter, const std::string& address, const std::string& name);
  void mark_paired(const std::string& adapter, const std::string& address);
  void mark_connected(const std::string& adapter, const std::string& address);

  // Changes one property and announces it (PropertiesChanged).
  void set_property(const std::string& path, const std::string& interface, const std::string& name, GVariant* value);
  // dbusmock's AddMethod: Python code run on each call (args, self, objects, dbus).
  void add_method(const std::string& path, const std::string& interface, const std::string& name,
                  const std::string& in_signature, const std::string& out_signature, const std::string& code);
  // The calls of the object's methods, oldest first: "Name[arguments as GVariant text]".
  std::vector<std::string> calls(const std::string& path);

  // A method call on the mock bus; the reply (caller unrefs), or null with the error in `error`.
  GVariant* call(const std::string& path, const std::string& interface, const std::string& method, GVariant* args,
                 std::string* error = nullptr);

 private:
  ScratchDir dir_;
  std::string address_;
  ChildProcess daemon_;
  ChildProcess mock_;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
};

}  // namespace tamri::test
