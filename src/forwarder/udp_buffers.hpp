#pragma once

#include <array>
#include <chrono>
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
// than its datagrams need. A burst of large datagrams fills many pages of every
// slot; they are given back once no large datagram has come for a while, so that
// a busy rule of large datagrams keeps its pages and an idle one holds little.
template <std::size_t N>
struct DatagramBuffers {
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t SIZE = N;
    // Small datagrams fill a page or two of a slot, kept for good; larger ones more.
    static constexpr std::size_t LARGE = 4096;
    static constexpr Clock::duration GIVE_BACK_AFTER = std::chrono::seconds(1);

    DatagramBuffers() : memory(N * UDP_BUFFER_SIZE) {
        const auto bytes = memory.bytes();
        for (std::size_t i = 0; i < N; ++i) {
            slots[i].buffer = bytes.subspan(i * UDP_BUFFER_SIZE, UDP_BUFFER_SIZE);
        }
    }

    // After a receive into the slots: notes whether a large datagram came, and when.
    // One comparison a datagram; the clock only for a batch with a large one.
    void noted(std::span<const platform::DatagramSlot> received) {
        for (const auto& datagram : received) {
            if (datagram.length > LARGE) {
                large_at_ = Clock::now();
                holds_large_ = true;
                return;
            }
        }
    }

    // At a moment when no slot from `first_slot` on holds a datagram still needed:
    // gives their pages back when no large datagram has come for GIVE_BACK_AFTER.
    // True while the pages are kept, to be settled again by settle_due().
    bool settle(std::size_t first_slot = 0) noexcept {
        if (!holds_large_) return false;
        if (Clock::now() - large_at_ < GIVE_BACK_AFTER) return true;
        memory.give_back(first_slot * UDP_BUFFER_SIZE, memory.bytes().size());
        holds_large_ = false;
        return false;
    }
    bool holds_large() const { return holds_large_; }
    Clock::time_point settle_due() const { return large_at_ + GIVE_BACK_AFTER; }

    platform::PageMemory memory;
    std::array<platform::DatagramSlot, N> slots;

  private:
    bool holds_large_ = false;
    Clock::time_point large_at_;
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
