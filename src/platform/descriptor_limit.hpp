#pragma once

// How many descriptors the process may hold open. A Linux session gives its programs
// a soft limit of 1024 by default, kept low for programs that still use select(), and
// a far higher hard limit that a program may raise the soft one to. 1024 is well below
// what the forwarder may hold: a rule relays up to 1024 connections of two sockets each
// and up to 4096 UDP sessions, and every TCP rule listens through one descriptor per
// worker thread. Windows puts no such limit on sockets.

namespace kavlion::platform {

// Raises the soft limit on open descriptors to the hard one where the system has such
// a limit. A failure leaves the limit as it was: the program then runs with fewer.
void raise_descriptor_limit();

}  // namespace kavlion::platform
