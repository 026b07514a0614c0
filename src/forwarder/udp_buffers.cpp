/*
 * Returns the calling worker's reply batch from its thread storage; off a worker thread, the
 * caller's own spare batch instead.
 */
#include "forwarder/udp_buffers.hpp"

#include "runtime/runtime.hpp"

namespace kavlion::forwarder {

ReplyBatch& worker_reply_batch(std::unique_ptr<ReplyBatch>& spare) {
    if (auto* storage = runtime::Runtime::current_worker_storage()) {
        return storage->get<ReplyBatch>();
    }
    // The spare is made only on first use and reused by later calls that pass it.
    if (!spare) spare = std::make_unique<ReplyBatch>();
    return *spare;
}

}  // namespace kavlion::forwarder
