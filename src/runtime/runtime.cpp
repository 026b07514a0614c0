#include "runtime/runtime.hpp"

#include <system_error>

#include <fmt/format.h>

namespace kavlion::runtime {

namespace {

std::size_t worker_count_for(std::size_t requested) {
    return requested ? requested : std::max(1u, std::thread::hardware_concurrency());
}

// Asio creates a context's reactor (on Linux an epoll, an eventfd and a timerfd)
// with the first socket or timer made on it, and throws when that fails. Out of
// descriptors, that first socket would be made inside an operation that cannot
// throw, so the process would end; made here, every later socket and timer only
// allocates.
void create_services(asio::io_context& io) {
    asio::steady_timer timer(io);
    asio::ip::tcp::socket tcp_socket(io);
    asio::ip::tcp::acceptor acceptor(io);
    asio::ip::udp::socket udp_socket(io);
}

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

thread_local Runtime::Worker* Runtime::current_worker_ = nullptr;

Runtime::Runtime(std::size_t workers, std::size_t max_blocking, const ThreadStart& start)
    : pool_(max_blocking) {
    const std::size_t n = worker_count_for(workers);
    contexts_.reserve(n);
    records_.reserve(n);
    keep_running_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A concurrency hint of 1: each context is run by exactly one thread.
        contexts_.push_back(std::make_unique<Context>(1));
        records_.push_back(std::make_unique<Worker>(this, contexts_.back().get()));
        keep_running_.push_back(asio::make_work_guard(*contexts_.back()));
        create_services(*contexts_.back());
    }
    workers_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            std::function<void()> body = [record = records_[i].get()] {
                current_worker_ = record;
                record->io->run();
                current_worker_ = nullptr;
            };
            workers_.push_back(start ? start(std::move(body)) : start_thread(std::move(body)));
        }
    } catch (...) {
        // The workers already running would end the process as joinable threads destroyed.
        shutdown();
        throw;
    }
}

core::Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers,
                                                       std::size_t max_blocking,
                                                       const ThreadStart& start) {
    try {
        return std::make_unique<Runtime>(workers, max_blocking, start);
    } catch (const std::system_error& e) {
        return core::fail(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() {
    if (current_worker_ != nullptr && current_worker_->runtime == this) return *current_worker_->io;
    return next_io();
}

// Not inlined, so that no coroutine keeps the thread's address across a suspension.
[[gnu::noinline]] WorkerStorage* Runtime::current_worker_storage() {
    return current_worker_ != nullptr ? &current_worker_->storage : nullptr;
}

asio::io_context& Runtime::next_io() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    keep_running_.clear();
    for (auto& io : contexts_) io->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    pool_.shutdown();
    // Pending tasks go first, everywhere, while every context still exists; then what the
    // workers kept, which a task destroyed just now may still have used.
    for (auto& io : contexts_) io->shutdown_services();
    for (auto& record : records_) record->storage.clear();
}

}  // namespace kavlion::runtime
