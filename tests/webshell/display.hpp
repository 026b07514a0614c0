#pragma once

#include <string>

namespace kavlion::webshell::testing {

// Gives the tests of this process an X display of their own: a private Xvfb, started once
// (child processes of the test reuse it). Empty when no Xvfb could be started, with the
// reason in `why`.
bool ensure_display(std::string* why);

}  // namespace kavlion::webshell::testing
