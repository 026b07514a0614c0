#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kavlion::core {

// An error value: the innermost message plus every context added on the way up.
// Rendered either in full ("outer: inner: innermost") or short (the outermost alone).
class ErrorChain {
public:
    explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

    // Wraps this error in one more context; the context becomes the outermost message.
    ErrorChain context(std::string outer) && {
        messages_.push_back(std::move(outer));
        return std::move(*this);
    }
    ErrorChain context(std::string outer) const& {
        ErrorChain copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // Every context followed by ": " and its cause, down to the innermost message.
    std::string full() const;
    // The outermost message alone.
    const std::string& short_text() const { return messages_.back(); }
    const std::string& innermost() const { return messages_.front(); }

    // Messages from the outermost to the innermost.
    std::vector<std::string> chain() const { return {messages_.rbegin(), messages_.rend()}; }

    friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

private:
    std::vector<std::string> messages_;  // innermost first
};

template <typename T>
using Result = std::expected<T, ErrorChain>;

inline std::unexpected<ErrorChain> fail(std::string message) {
    return std::unexpected(ErrorChain(std::move(message)));
}

}  // namespace kavlion::core
