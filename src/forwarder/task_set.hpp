#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <asio.hpp>

#include "runtime/task.hpp"

namespace kavlion::forwarder {

// The tasks a listener started and answers for. Finished ones are dropped as new
// ones come; what still runs when the set goes away (the listener was aborted) is
// aborted with it.
class TaskSet {
  public:
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() {
        for (const auto& task : tasks_) {
            if (!task.is_finished()) task.abort();
        }
    }

    bool empty() const { return tasks_.empty(); }

    void add(runtime::TaskHandle<void> task) {
        if (tasks_.size() >= collect_at_) {
            std::erase_if(tasks_, [](const auto& t) { return t.is_finished(); });
            collect_at_ = std::max<std::size_t>(64, 2 * tasks_.size());
        }
        tasks_.push_back(std::move(task));
    }

    // Waits, without a limit of its own, until every task has finished.
    asio::awaitable<void> join_all() {
        using namespace std::chrono_literals;
        for (const auto& task : tasks_) {
            while (true) {
                if (co_await task.join_for(1h)) break;
            }
        }
        tasks_.clear();
    }

  private:
    std::vector<runtime::TaskHandle<void>> tasks_;
    std::size_t collect_at_ = 64;
};

}  // namespace kavlion::forwarder
