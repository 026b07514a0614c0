#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "forwarder/udp_session_map.hpp"
#include "platform/datagram_batch.hpp"

namespace kavlion::forwarder {

// Buffers for a batch of N datagrams, each as large as a datagram can be, with a
// slot per datagram pointing into them. Zero-filled by the allocator, whose pages
// are touched only by the datagrams that land in them, so a batch holds little
// more memory than one buffer would.
template <std::size_t N>
struct DatagramBuffers {
    static constexpr std::size_t SIZE = N;
    DatagramBuffers() : memory(static_cast<std::byte*>(std::calloc(N, UDP_BUFFER_SIZE))) {
        if (!memory) throw std::bad_alloc();
        for (std::size_t i = 0; i < N; ++i) {
            slots[i].buffer = std::span(memory.get() + i * UDP_BUFFER_SIZE, UDP_BUFFER_SIZE);
        }
    }
    struct Free {
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> memory;
    std::array<platform::DatagramSlot, N> slots;
};

}  // namespace kavlion::forwarder
