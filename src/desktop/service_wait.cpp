/*
 * Polls the status source with a timer until the action's end condition holds or its deadline
 * passes, and answers the last status read. The queries run on the coroutine's own thread, between
 * timer waits.
 */
#include "desktop/service_wait.hpp"

namespace kavlion::desktop {

namespace {

bool wait_is_over(const std::string& action, const ServiceStatusText& status) {
    if (action == "start") return status == "Running";
    if (action == "stop") return !is_service_active(status);
    // Any unrecognised action word also ends after a single query.
    return true;  // install and uninstall: the one query is the answer
}

}  // namespace

asio::awaitable<ServiceStatusText> wait_for_service_state(std::string action,
                                                          ServiceStatusSource query,
                                                          ServiceWaitLimits limits) {
    using Clock = std::chrono::steady_clock;
    // With the defaults, "start" allows 35000 ms; at 250 ms pauses that is at most about 140
    // queries, fewer when queries are slow.
    const auto deadline =
        Clock::now() + (action == "start" ? limits.start_timeout : limits.wait_timeout);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        ServiceStatusText status = query();
        // The query comes before the deadline check, so at least one status is read even with a
        // zero limit.
        if (wait_is_over(action, status) || Clock::now() >= deadline) co_return status;
        pause.expires_after(limits.poll_interval);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace kavlion::desktop
