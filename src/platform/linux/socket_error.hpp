#pragma once

#include <cerrno>
#include <system_error>

#include <asio.hpp>

namespace kavlion::platform {

// The calling thread's errno in the category Asio's own socket operations report in.
inline std::error_code last_socket_error() {
    return {errno, asio::error::get_system_category()};
}

}  // namespace kavlion::platform
