#pragma once

#include <cstdint>

namespace kavlion::test {

// A port on 127.0.0.1 that is free for TCP and UDP when handed out, and that no other process
// of the machine is handed by this function while the calling process lives.
//
// Ports the system picks (bind to port 0) are unique only while bound: once the picking socket
// is closed, another test process, a connect() anywhere, or the system's next pick may take the
// port before the code under test binds it. These ports come from a range below the systems'
// ephemeral ranges (Linux from 32768, Windows from 49152), which neither binds to port 0 nor
// outgoing connections use; each is claimed by a socket bound to a partner port of a second such
// range, held until the process ends. The claim is a socket, not a file, so processes of every
// build on the machine (native and under Wine) see each other's claims.
std::uint16_t free_port();

}  // namespace kavlion::test
