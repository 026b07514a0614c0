#pragma once

#include <string>
#include <string_view>

namespace kavlion::service {

// One word of a Windows command line, written so that the system splits it back unchanged:
// as it stands when it is not empty and holds no blank, tab, line feed, vertical tab or double
// quote; else in double quotes, with each quote written as backslash and quote, the
// backslashes before a quote doubled and the backslashes at the end doubled.
std::string quote_command_line_argument(std::string_view text);

}  // namespace kavlion::service
