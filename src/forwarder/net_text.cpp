#include "forwarder/net_text.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace kavlion::forwarder {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string io_error_text(const std::error_code& error) {
    if (error.category() == asio::error::get_system_category()) {
        return platform::os_error_text(error.value());
    }
    return error.message();
}

}  // namespace kavlion::forwarder
