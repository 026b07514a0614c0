#pragma once

namespace kavlion::webshell {

// Routes the messages of GLib, GTK and WebKit into the program's log at their levels
// (critical as error, warning as warn, message and info as info, debug as debug).
// Takes effect once per process; later calls do nothing.
void route_glib_log();

}  // namespace kavlion::webshell
