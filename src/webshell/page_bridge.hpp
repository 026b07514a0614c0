#pragma once

#include <string>
#include <string_view>

#include "core/error_chain.hpp"

namespace kavlion::webshell {

// The page's command bridge: defines window.kavlion.invoke(command, args), which POSTs the
// call to the "invoke" address beside the page and settles with the command's result, or
// rejects with its error text.
std::string_view bridge_script();

// index.html with a script element for the bridge placed before the one that loads app.js,
// so the bridge is in place before any page script runs.
core::Result<std::string> with_bridge_script(std::string_view index_html);

}  // namespace kavlion::webshell
