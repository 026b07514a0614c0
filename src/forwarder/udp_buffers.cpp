#include "forwarder/udp_buffers.hpp"

#include <memory>

namespace kavlion::forwarder {

// Not inlined, so that no coroutine keeps the thread's address across a suspension.
[[gnu::noinline]] ReplyBatch& worker_reply_batch() {
    thread_local std::unique_ptr<ReplyBatch> batch;
    if (!batch) batch = std::make_unique<ReplyBatch>();
    return *batch;
}

}  // namespace kavlion::forwarder
