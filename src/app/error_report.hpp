#pragma once

#include <string>

#include "core/error_chain.hpp"

namespace kavlion::app {

// The report of a failed run, as written to standard error: "Error: " and the outermost
// message; then, when there are causes, an empty line, "Caused by:" and each cause from the
// next inner one to the innermost, indented four blanks when it is the only one, else
// numbered from 0, right-aligned in five characters and followed by ": ". A cause's further
// lines are indented to match. Ends with a line break.
std::string error_report(const core::ErrorChain& error);

}  // namespace kavlion::app
