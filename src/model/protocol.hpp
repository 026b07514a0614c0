#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavlion::model {

// Which transports a rule forwards.
enum class Protocol : std::uint8_t { Tcp = 0, Udp = 1, Both = 2 };

// The name used in the rules file and in the page's rule input: "Tcp", "Udp", "Both".
std::string_view protocol_json_name(Protocol p);
std::optional<Protocol> protocol_from_json_name(std::string_view name);

// The display label: "TCP", "UDP", "TCP+UDP".
std::string_view display(Protocol p);

inline bool has_tcp(Protocol p) { return p != Protocol::Udp; }
inline bool has_udp(Protocol p) { return p != Protocol::Tcp; }

}  // namespace kavlion::model
