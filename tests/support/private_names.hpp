#pragma once

// The program's machine-wide names (its single instance, the engine lock) in tests that start
// the program or take those names themselves. A user who has Kavlion open holds them, and the
// tests must run all the same.
//
// On Linux the names are abstract Unix sockets, which belong to a network namespace: the test
// process moves into a namespace of its own (with its loopback up), where nothing holds them,
// and the programs it starts follow it there. Without the capability for that it takes a user
// namespace of its own, mapping its own ids to themselves. Where the machine allows neither,
// the test runs on the machine's names, which is fine as long as nothing holds them, unless
// $KAVLION_TEST_PRIVATE_NAMES is "required": then it does not run.

#include <optional>
#include <string>
#include <vector>

namespace kavlion::test {

// Call first in the test (before it starts threads or processes): nullopt when the test can
// go on, otherwise why it cannot, naming the program that holds a name. Only the first call
// of a process moves it; later ones give the first one's answer.
std::optional<std::string> keep_names_private(const std::vector<std::string>& names);

}  // namespace kavlion::test
