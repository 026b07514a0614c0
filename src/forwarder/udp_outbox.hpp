#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <asio.hpp>

#include "forwarder/udp_session_map.hpp"
#include "forwarder/udp_wait.hpp"
#include "platform/datagram_batch.hpp"

namespace kavlion::forwarder {

// Datagrams a UDP listener hands to the worker thread of their sessions, which
// sends them on to the target. With many clients every datagram needs a send call
// of its own (each session has its own upstream socket), and those calls, not the
// receiving, are most of a listener's work: handed over, they run on the session
// workers in parallel and the listener's thread only receives and routes, so that
// its socket's receive buffer does not overflow.
//
// One outbox per listener and worker. The listener appends a copy of each datagram
// under the lock; the worker swaps the queue out under the lock and sends outside
// it, in arrival order, so a client's datagrams keep their order. A full outbox
// takes nothing more: the listener waits until the worker has taken the queue,
// which the outbox tells it through `room`, and so falls behind the clients in
// its place, where the system's receive buffer holds what comes meanwhile.
class UdpOutbox : public std::enable_shared_from_this<UdpOutbox> {
  public:
    // What a worker may be behind by before the listener waits for it.
    static constexpr std::size_t MAX_QUEUED_BYTES = 512 * 1024;

    // `room` is called, on the worker's thread, when the worker has taken a queue
    // that a put() found full. `max_queued_bytes` exists for tests.
    UdpOutbox(asio::io_context& worker, std::function<void()> room,
              std::size_t max_queued_bytes = MAX_QUEUED_BYTES)
        : worker_(worker), room_(std::move(room)), max_queued_bytes_(max_queued_bytes) {}
    UdpOutbox(const UdpOutbox&) = delete;
    UdpOutbox& operator=(const UdpOutbox&) = delete;

    asio::io_context& worker() const { return worker_; }

    // From the listener: true when nothing is queued or being sent, so that the
    // listener may send on the worker's sockets itself without overtaking anything.
    bool idle();

    // From the listener: queues copies of `run`, all for `upstream`, and has the
    // worker send them. The number queued; the rest found the outbox full, and
    // `room` follows.
    std::size_t put(const SharedUdpSocket& upstream, std::span<const platform::DatagramSlot> run);

    // From any thread, once: what is queued is dropped, a send waiting for room in
    // a socket's send buffer ends.
    void stop();

  private:
    struct Entry {
        SharedUdpSocket upstream;
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    void drain();
    // Sends sending_ from entry `from` on; false when a send has to wait, which the
    // waiting coroutine then finishes before it drains on.
    bool send_from(std::size_t from);
    asio::awaitable<void> wait_and_send(std::size_t from);

    asio::io_context& worker_;
    const std::function<void()> room_;
    const std::size_t max_queued_bytes_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    // Under the lock.
    std::vector<Entry> queued_;
    std::vector<std::byte> queued_bytes_;
    bool scheduled_ = false;   // a drain is posted or running
    bool room_wanted_ = false;  // a put() found the queue full
    // The worker's, while it drains.
    std::vector<Entry> sending_;
    std::vector<std::byte> sending_bytes_;
    StoppableWait waiting_;  // a send waiting for room in a socket's send buffer
};

using SharedUdpOutbox = std::shared_ptr<UdpOutbox>;

}  // namespace kavlion::forwarder
