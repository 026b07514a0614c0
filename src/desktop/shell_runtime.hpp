#pragma once

#include "runtime/runtime.hpp"

namespace kavlion::desktop {

// The runtime of the front-end commands that wait (stop_all, service_action): small, and
// apart from the forwarding runtime, so that neither waits on the other. Created on first
// use and kept to the end of the process: a normal quit ends the process while a command
// may still wait there, and nothing joins its threads then.
runtime::Runtime& shell_runtime();

}  // namespace kavlion::desktop
