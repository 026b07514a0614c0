#pragma once

#include <memory>

#include "core/error_chain.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::desktop {

// The runtime of the front-end commands that wait (stop_all, service_action): small, and
// apart from the forwarding runtime, so that neither waits on the other. Kept to the end of
// the process: a normal quit ends the process while a command may still wait there, and
// nothing joins its threads then.

// Makes a runtime of the shell runtime's size.
core::Result<std::unique_ptr<runtime::Runtime>> make_shell_runtime(
    const runtime::Runtime::ThreadStart& start = {});

// Keeps `made` as the shell runtime, unless one is kept already (then `made` is dropped).
// The program's start-up makes and keeps it, so that a failure to make it is reported there.
void keep_shell_runtime(std::unique_ptr<runtime::Runtime> made);

// The kept shell runtime. Where start-up kept none (tests), it is made now; a failure to
// make it then ends the process.
runtime::Runtime& shell_runtime();

}  // namespace kavlion::desktop
