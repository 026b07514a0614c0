#include "runtime/runtime.hpp"

namespace kavlion::runtime {

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : io_(static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      keep_running_(asio::make_work_guard(io_)),
      pool_(max_blocking) {
    const std::size_t n = workers ? workers : std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    keep_running_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    pool_.shutdown();
}

}  // namespace kavlion::runtime
