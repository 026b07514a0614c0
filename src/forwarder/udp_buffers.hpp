#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "forwarder/udp_session_map.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/page_memory.hpp"

namespace kavlion::forwarder {

// Buffers for a batch of N datagrams, each as large as a datagram can be, with a
// slot per datagram pointing into them. The pages come from the system, which
// backs only those that datagrams land in, so a batch holds little more memory
// than its datagrams need.
template <std::size_t N>
struct DatagramBuffers {
    static constexpr std::size_t SIZE = N;
    DatagramBuffers() : memory(N * UDP_BUFFER_SIZE) {
        const auto bytes = memory.bytes();
        for (std::size_t i = 0; i < N; ++i) {
            slots[i].buffer = bytes.subspan(i * UDP_BUFFER_SIZE, UDP_BUFFER_SIZE);
        }
    }
    platform::PageMemory memory;
    std::array<platform::DatagramSlot, N> slots;
};

// The replies a session takes from its upstream socket in one call.
using ReplyBatch = DatagramBuffers<8>;

// The reply batch of the calling worker thread. A worker runs one session at a
// time and a session sends its replies on before it next waits, so one batch per
// thread serves every session of the worker: a session holds no buffer of its own
// while it waits. The batch is kept in the worker's storage, which its runtime frees
// only after the thread has been joined and its tasks destroyed. Off a worker thread
// (a session on an io_context of its own) the caller's `spare` is made and used
// instead. Valid until the caller's next suspension; fetched anew after each one.
ReplyBatch& worker_reply_batch(std::unique_ptr<ReplyBatch>& spare);

}  // namespace kavlion::forwarder
