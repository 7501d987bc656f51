// Whether something on this machine accepts connections on a loopback port.
#pragma once

namespace telmir {

// True when a TCP connection to 127.0.0.1:`port` is accepted; never blocks
// for longer than the loopback handshake.
bool localPortAccepts(int port);

}  // namespace telmir
