#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kavlion::forwarder {

// How many of a rule's connections each worker relays, so that connections spread
// evenly over the workers whichever of them accepted them: a few long connections
// (bulk copies) each need a thread of their own.
class WorkerLoad : public std::enable_shared_from_this<WorkerLoad> {
  public:
    // One connection counted on a worker until the claim goes away.
    class Claim {
      public:
        Claim(std::shared_ptr<WorkerLoad> load, std::size_t worker)
            : load_(std::move(load)), worker_(worker) {}
        Claim(Claim&&) noexcept = default;
        Claim& operator=(Claim&& other) noexcept {
            release();
            load_ = std::move(other.load_);
            worker_ = other.worker_;
            return *this;
        }
        ~Claim() { release(); }
        std::size_t worker() const { return worker_; }

      private:
        void release() {
            if (load_) load_->counts_[worker_].fetch_sub(1, std::memory_order_relaxed);
            load_.reset();
        }
        std::shared_ptr<WorkerLoad> load_;
        std::size_t worker_ = 0;
    };

    explicit WorkerLoad(std::size_t workers)
        : workers_(workers), counts_(std::make_unique<std::atomic<std::uint32_t>[]>(workers)) {}

    // Counts the next connection accepted on worker `own` on the worker that is to
    // relay it: `own` while it relays no more than the fewest any worker relays plus
    // half the average (short connections, whose counts come and go, then mostly stay
    // where they were accepted), else the first of those with the fewest. A worker
    // is taken at the count it was seen with, so that loops choosing at the same
    // moment do not all take the same one.
    Claim claim(std::size_t own) {
        while (true) {
            auto [chosen, seen] = choose(own);
            if (counts_[chosen].compare_exchange_weak(seen, seen + 1,
                                                      std::memory_order_relaxed)) {
                return Claim(shared_from_this(), chosen);
            }
        }
    }

    // Counts a connection on `own` whatever the others relay (one that could not be
    // moved to the worker chosen for it).
    Claim claim_own(std::size_t own) {
        counts_[own].fetch_add(1, std::memory_order_relaxed);
        return Claim(shared_from_this(), own);
    }

  private:
    // The worker chosen and the count it was chosen at.
    std::pair<std::size_t, std::uint32_t> choose(std::size_t own) const {
        const auto mine = counts_[own].load(std::memory_order_relaxed);
        if (mine == 0) return {own, mine};
        std::size_t best = own;
        auto fewest = mine;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < workers_; ++i) {
            const auto count = counts_[i].load(std::memory_order_relaxed);
            total += count;
            if (count < fewest) {
                best = i;
                fewest = count;
            }
        }
        const auto slack = total / (2 * workers_);
        if (mine <= fewest + slack) return {own, mine};
        return {best, fewest};
    }

    std::size_t workers_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> counts_;
};

}  // namespace kavlion::forwarder
