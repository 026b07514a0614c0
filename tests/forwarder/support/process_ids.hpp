#pragma once

#include <string>
#include <string_view>

namespace kavlion::test {

unsigned long current_process_id();

// A "Global\" mutex name unique to this test process, so that suites running in
// parallel (and a real instance of the program) never share one.
std::string unique_mutex_name(std::string_view what);

}  // namespace kavlion::test
