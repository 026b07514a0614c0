#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace kavlion::forwarder {

// The engine's completion token: an awaited operation hands its error back with its
// result instead of throwing, as a failed read or send is an ordinary end.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kavlion::forwarder
