/*
 * Walks messages_ backwards, since they are stored innermost first, putting ": " before every
 * message but the outermost.
 */
#include "core/error_chain.hpp"

namespace kavlion::core {

std::string ErrorChain::full() const {
    std::string out;
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (!out.empty() || it != messages_.rbegin()) out += ": ";
        out += *it;
    }
    return out;
}

}  // namespace kavlion::core
