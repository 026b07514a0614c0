/*
 * Maps Protocol values to their rules-file names and back, and to display labels; the return after
 * each switch gives Tcp's text for a value outside the three enumerators.
 */
#include "model/protocol.hpp"

namespace kavlion::model {

std::string_view protocol_json_name(Protocol p) {
    switch (p) {
        case Protocol::Tcp: return "Tcp";
        case Protocol::Udp: return "Udp";
        case Protocol::Both: return "Both";
    }
    return "Tcp";
}

// Matching is exact and case-sensitive, so "tcp" gives nullopt.
std::optional<Protocol> protocol_from_json_name(std::string_view name) {
    if (name == "Tcp") return Protocol::Tcp;
    if (name == "Udp") return Protocol::Udp;
    if (name == "Both") return Protocol::Both;
    return std::nullopt;
}

std::string_view display(Protocol p) {
    switch (p) {
        case Protocol::Tcp: return "TCP";
        case Protocol::Udp: return "UDP";
        case Protocol::Both: return "TCP+UDP";
    }
    return "TCP";
}

}  // namespace kavlion::model
