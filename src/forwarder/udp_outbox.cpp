/*
 * Hands datagrams from a listener thread to a worker thread: put() copies them into a shared queue
 * under the mutex and posts one drain() when none is pending, and drain() swaps that queue into
 * worker-only buffers and sends it in runs per upstream socket. When a send would block,
 * send_from() passes control to the wait_and_send() coroutine, which resumes draining once the
 * socket takes the datagram. scheduled_ stays true through all of this, so idle() is false until
 * the last batch is out.
 */
#include "forwarder/udp_outbox.hpp"

#include <array>
#include <utility>

#include "forwarder/udp_wait.hpp"

namespace kavlion::forwarder {

namespace {

// Rounds of one drain before the worker's other work gets its turn.
constexpr int DRAIN_ROUNDS = 4;

}  // namespace

bool UdpOutbox::idle() {
    std::lock_guard lock(mutex_);
    // scheduled_ is cleared only by a drain that found the queue empty, so a batch still being
    // sent or waited on counts as busy.
    return !scheduled_;
}

std::size_t UdpOutbox::put(const SharedUdpSocket& upstream,
                           std::span<const platform::DatagramSlot> run) {
    if (stopped_.load(std::memory_order_relaxed)) return 0;
    std::size_t queued = 0;
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& slot : run) {
            // A datagram always fits an empty queue, whatever the limit.
            if (!queued_.empty() && queued_bytes_.size() + slot.length > max_queued_bytes_) break;
            // Offsets rather than pointers stay valid when queued_bytes_ reallocates.
            const std::size_t offset = queued_bytes_.size();
            const auto data = slot.buffer.first(slot.length);
            queued_bytes_.insert(queued_bytes_.end(), data.begin(), data.end());
            queued_.push_back({upstream, offset, slot.length});
            ++queued;
        }
        // Stopping at the first datagram that does not fit keeps the queued ones a prefix of run,
        // so the count returned shows where the rest begins.
        if (queued < run.size()) room_wanted_ = true;
        if (queued > 0 && !scheduled_) schedule = scheduled_ = true;
    }
    if (schedule) asio::post(worker_, [self = shared_from_this()] { self->drain(); });
    return queued;
}

void UdpOutbox::stop() {
    stopped_.store(true, std::memory_order_relaxed);
    asio::post(worker_, [self = shared_from_this()] { self->waiting_.stop(); });
}

void UdpOutbox::drain() {
    for (int round = 0; round < DRAIN_ROUNDS; ++round) {
        bool room = false;
        {
            std::lock_guard lock(mutex_);
            // After stop() the queue is emptied here, so the check below ends the drain and clears
            // scheduled_.
            if (stopped_.load(std::memory_order_relaxed)) {
                queued_.clear();
                queued_bytes_.clear();
            }
            if (queued_.empty()) {
                scheduled_ = false;
                return;
            }
            // The swap keeps both buffers' memory, so a busy outbox allocates nothing.
            queued_.swap(sending_);
            queued_bytes_.swap(sending_bytes_);
            room = std::exchange(room_wanted_, false);
        }
        // Called outside the lock, so room_ may call put() without deadlocking on the mutex.
        if (room) room_();
        // False means wait_and_send now owns sending_ and calls drain() itself, so the buffers and
        // scheduled_ must be left as they are.
        if (!send_from(0)) return;
        sending_.clear();
        sending_bytes_.clear();
    }
    // After DRAIN_ROUNDS batches the drain reposts itself, letting the worker's other handlers
    // run; scheduled_ stays true meanwhile.
    asio::post(worker_, [self = shared_from_this()] { self->drain(); });
}

bool UdpOutbox::send_from(std::size_t from) {
    std::array<platform::DatagramSlot, platform::MAX_DATAGRAM_BATCH> slots;
    std::size_t i = from;
    while (i < sending_.size() && !stopped_.load(std::memory_order_relaxed)) {
        // A client's datagrams that follow each other go out in one call.
        const SharedUdpSocket& upstream = sending_[i].upstream;
        std::size_t n = 0;
        // A run ends at a different upstream or at a full batch: three entries for A then two for
        // B make two calls.
        while (i + n < sending_.size() && n < slots.size() &&
               sending_[i + n].upstream == upstream) {
            const Entry& entry = sending_[i + n];
            slots[n].buffer = std::span(sending_bytes_.data() + entry.offset, entry.length);
            slots[n].length = entry.length;
            ++n;
        }
        // The sends' outcome is of no concern; a full send buffer is waited for.
        std::error_code error;
        std::size_t sent =
            platform::send_datagrams_connected(*upstream, std::span(slots).first(n), error);
        if (error == asio::error::would_block) {
            // i + sent is the first unsent datagram; the coroutine waits to send it alone, then
            // continues from the next.
            asio::co_spawn(worker_, wait_and_send(i + sent), asio::detached);
            return false;
        }
        // With five in a run, two sent and then an error, i advances by three.
        if (error) ++sent;  // that one is lost
        i += sent;
    }
    return true;
}

asio::awaitable<void> UdpOutbox::wait_and_send(std::size_t from) {
    const auto self = shared_from_this();
    const Entry& entry = sending_[from];
    const SharedUdpSocket upstream = entry.upstream;
    const auto data = asio::buffer(sending_bytes_.data() + entry.offset, entry.length);
    // After stop() the wait is skipped, send_from() sends nothing, and drain() clears the queue
    // and scheduled_.
    if (!stopped_.load(std::memory_order_relaxed)) {
        co_await upstream->async_send(data, waiting_.token());
        waiting_.done();
    }
    if (!send_from(from + 1)) co_return;  // waits again
    sending_.clear();
    sending_bytes_.clear();
    drain();
}

}  // namespace kavlion::forwarder
