#include "desktop/shell_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kavlion::desktop {

namespace {

// Waiting commands are few: one worker for their tasks, a few threads for what blocks.
constexpr std::size_t SHELL_WORKERS = 1;
constexpr std::size_t SHELL_BLOCKING_THREADS = 8;

std::mutex kept_mutex;
runtime::Runtime* kept = nullptr;  // never destroyed: see the header

}  // namespace

core::Result<std::unique_ptr<runtime::Runtime>> make_shell_runtime(
    const runtime::Runtime::ThreadStart& start) {
    return runtime::Runtime::create(SHELL_WORKERS, SHELL_BLOCKING_THREADS, start);
}

void keep_shell_runtime(std::unique_ptr<runtime::Runtime> made) {
    std::lock_guard lock(kept_mutex);
    if (kept == nullptr) kept = made.release();
}

runtime::Runtime& shell_runtime() {
    std::lock_guard lock(kept_mutex);
    if (kept == nullptr) {
        auto made = make_shell_runtime();
        if (!made) {
            std::fprintf(stderr, "创建异步运行时失败: %s\n", made.error().full().c_str());
            std::abort();
        }
        kept = made->release();
    }
    return *kept;
}

}  // namespace kavlion::desktop
