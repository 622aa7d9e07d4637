// Quitting: the program's calls to the system bus, and to bluetoothd on it, end at once.
#pragma once

namespace tamri::transport {

// Every call of the program to the system bus still waiting, and every one made later,
// fails at once: a connection whose handshake with a bus that does not answer would
// wait for good, a pairing whose headset never answers (up to four attempts of a
// minute each), an object listing. The adapter's discovery is still stopped as usual.
// For good; any thread.
void end_bluez_calls();

}  // namespace tamri::transport
