#include "platform/service_dispatcher.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "platform/linux/fd.hpp"
#include "platform/os_error.hpp"

// The notify client is our own: a report is one datagram on a Unix socket, which is all that
// sd_notify does for us, and libsystemd would bring a shared library with its own compression
// and crypto dependencies for that one sendmsg. It also needs to tell a missing NOTIFY_SOCKET
// apart (sd_notify silently succeeds then), which is the Linux form of error 1063.

namespace kavlion::platform {

namespace {

// The Windows errors whose meaning the Linux side reproduces, worded as Windows words them.
std::string service_error_text(std::uint32_t code) {
    const char* message = code == WIN32_FAILED_SERVICE_CONTROLLER_CONNECT
                              ? "The service process could not connect to the service controller."
                              : "The specified service does not exist as an installed service.";
    return fmt::format("{} (os error {})", message, code);
}
constexpr std::uint32_t WIN32_SERVICE_DOES_NOT_EXIST = 1060;

// The running dispatcher: what the service thread and the main thread share.
struct Dispatcher {
    std::string name;
    int notify_fd = -1;
    int wake_fd = -1;  // an eventfd: the service thread wakes the main thread with it

    std::mutex mutex;  // guards everything below
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
    std::uint32_t accepted = 0;
    bool stop_requested = false;  // a signal not yet delivered as the Stop control
    bool ended = false;           // the service's entry has returned
    std::optional<ServiceStatusRecord> last;

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    }
};

std::mutex active_mutex;
Dispatcher* active = nullptr;

// Connects a datagram socket to $NOTIFY_SOCKET: a path, or an abstract name after "@".
core::Result<int> connect_notify_socket(std::string_view where) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (where.size() >= sizeof address.sun_path) return core::fail(os_error_text(ENAMETOOLONG));
    if (where.front() != '/' && where.front() != '@')
        return core::fail(os_error_text(EAFNOSUPPORT));
    std::memcpy(address.sun_path, where.data(), where.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    if (where.front() == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;  // the path's terminating NUL
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::fail(last_os_error_text());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int code = errno;
        ::close(fd);
        return core::fail(os_error_text(code));
    }
    return fd;
}

// What the process ends with: the last stop's exit code; a service that ended without
// reporting Stopped failed.
int exit_status(const std::optional<ServiceStatusRecord>& last) {
    if (!last || last->current_state != STATE_STOPPED) return 1;
    const std::uint32_t code = last->win32_exit_code == WIN32_SERVICE_SPECIFIC_ERROR
                                   ? last->service_specific_exit_code
                                   : last->win32_exit_code;
    if (code == 0) return 0;
    return code <= 255 ? static_cast<int>(code) : 1;
}

// SIGTERM and SIGINT while the dispatcher runs: a handler that only counts them on an eventfd
// the main thread polls. Whichever thread the kernel hands a signal to runs it, so the stop
// holds also with threads the program never saw (libraries start some before main, with
// neither signal blocked).
std::atomic<int> stop_signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void count_stop_signal(int) {
    const int saved = errno;
    const int fd = stop_signal_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// The handler for the dispatcher's life; the actions and mask it found come back at its end.
class StopSignalHandlers {
  public:
    explicit StopSignalHandlers(int fd) {
        stop_signal_fd.store(fd);
        struct sigaction action {};
        action.sa_handler = count_stop_signal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (; installed_ < std::size(STOP_SIGNALS); ++installed_) {
            if (::sigaction(STOP_SIGNALS[installed_], &action, &previous_[installed_]) != 0) {
                error_ = errno;
                return;
            }
        }
        // A mask inherited with the signals blocked would leave them pending on every thread
        // that never unblocks them; this thread takes them at least.
        sigset_t stop;
        sigemptyset(&stop);
        for (const int number : STOP_SIGNALS) sigaddset(&stop, number);
        pthread_sigmask(SIG_UNBLOCK, &stop, &previous_mask_);
    }
    StopSignalHandlers(const StopSignalHandlers&) = delete;
    StopSignalHandlers& operator=(const StopSignalHandlers&) = delete;
    ~StopSignalHandlers() {
        if (error_ == 0) pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        for (std::size_t i = 0; i < installed_; ++i) {
            ::sigaction(STOP_SIGNALS[i], &previous_[i], nullptr);
        }
        stop_signal_fd.store(-1);
    }
    int error() const { return error_; }  // 0 when both are installed

  private:
    std::size_t installed_ = 0;
    int error_ = 0;
    struct sigaction previous_[std::size(STOP_SIGNALS)]{};
    sigset_t previous_mask_{};
};

// Serves the main thread's side until the service's entry has returned: signals become the
// Stop control, delivered once the service accepts it (a stop that arrives while the service
// starts waits for the start to end, as systemd sends SIGTERM only once).
void serve_controls(Dispatcher& d, int signal_fd) {
    while (true) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {d.wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            if (::read(signal_fd, &count, sizeof count) == sizeof count) {
                std::lock_guard lock(d.mutex);
                d.stop_requested = true;
            }
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(d.wake_fd, &count, sizeof count);
        }
        ServiceControlHandler handler = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(d.mutex);
            if (d.ended) return;
            if (d.stop_requested && d.handler != nullptr && (d.accepted & ACCEPT_STOP) != 0) {
                d.stop_requested = false;
                handler = d.handler;
                context = d.context;
            }
        }
        if (handler != nullptr) handler(CONTROL_STOP, 0, nullptr, context);
    }
}

}  // namespace

std::string notify_message(const ServiceStatusRecord& status) {
    const auto extend = [&] {
        return fmt::format("EXTEND_TIMEOUT_USEC={}\n", std::uint64_t{status.wait_hint} * 1000);
    };
    switch (status.current_state) {
        case STATE_START_PENDING:
            return fmt::format("STATUS=starting (check point {})\n{}", status.check_point,
                               extend());
        case STATE_RUNNING:
            return "READY=1\nSTATUS=running\n";
        case STATE_STOP_PENDING:
            return fmt::format("STOPPING=1\nSTATUS=stopping\n{}", extend());
        case STATE_STOPPED:
            if (status.win32_exit_code == WIN32_SERVICE_SPECIFIC_ERROR) {
                return fmt::format("STATUS=stopped (service-specific exit code {})\n",
                                   status.service_specific_exit_code);
            }
            if (status.win32_exit_code != 0) {
                return fmt::format("STATUS=stopped (exit code {})\n", status.win32_exit_code);
            }
            return "STATUS=stopped\n";
        default:
            return fmt::format("STATUS=state {}\n", status.current_state);
    }
}

core::Result<int> start_service_ctrl_dispatcher(std::string_view name, ServiceMainFunction entry) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0') {
        return core::fail(service_error_text(WIN32_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    auto connected = connect_notify_socket(where);
    if (!connected) return std::unexpected(std::move(connected.error()));
    Fd notify(*connected);
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return core::fail(last_os_error_text());

    Fd signals(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (signals.get() < 0) return core::fail(last_os_error_text());
    const StopSignalHandlers handlers(signals.get());
    if (handlers.error() != 0) return core::fail(os_error_text(handlers.error()));

    Dispatcher d;
    d.name = std::string(name);
    d.notify_fd = notify.get();
    d.wake_fd = wake.get();
    {
        std::lock_guard lock(active_mutex);
        active = &d;
    }
    std::thread service([&d, entry] {
        std::u16string argument = core::utf8_to_utf16(d.name).value_or(std::u16string());
        char16_t* argv[] = {argument.data(), nullptr};
        entry(1, argv);
        {
            std::lock_guard lock(d.mutex);
            d.ended = true;
        }
        d.wake();
    });
    serve_controls(d, signals.get());
    service.join();
    {
        std::lock_guard lock(active_mutex);
        active = nullptr;
    }
    return exit_status(d.last);
}

core::Result<ServiceStatusHandle> register_service_ctrl_handler(std::string_view name,
                                                                ServiceControlHandler handler,
                                                                void* context) {
    std::lock_guard lock(active_mutex);
    if (active == nullptr) {
        return core::fail(service_error_text(WIN32_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    if (active->name != name) return core::fail(service_error_text(WIN32_SERVICE_DOES_NOT_EXIST));
    {
        std::lock_guard state(active->mutex);
        active->handler = handler;
        active->context = context;
    }
    return ServiceStatusHandle{active};
}

core::Result<void> set_service_status(ServiceStatusHandle handle,
                                      const ServiceStatusRecord& status) {
    auto* d = static_cast<Dispatcher*>(handle.value);
    const std::string message = notify_message(status);
    if (::send(d->notify_fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        return core::fail(last_os_error_text());
    }
    {
        std::lock_guard lock(d->mutex);
        d->last = status;
        d->accepted = status.controls_accepted;
    }
    d->wake();
    return {};
}

}  // namespace kavlion::platform
