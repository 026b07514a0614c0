#include "platform/service_dispatcher.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../log/test_support.hpp"

using namespace kavlion;
using namespace kavlion::platform;

namespace {

// What the service below and its handler share; a service entry is a plain function.
struct Service {
    int signal = 0;                   // sent once the service runs,
    std::optional<pthread_t> thread;  // to this thread, or else to the whole process
    std::atomic<bool> stopped{false};
    std::vector<std::uint32_t> controls;  // as the handler got them
    ServiceStatusHandle handle;
};
Service* service = nullptr;

std::uint32_t handle_control(std::uint32_t control, std::uint32_t, void*, void*) {
    service->controls.push_back(control);
    if (control == CONTROL_STOP) service->stopped = true;
    return WIN32_NO_ERROR;
}

void report(std::uint32_t state, std::uint32_t accepted) {
    ServiceStatusRecord status;
    status.current_state = state;
    status.controls_accepted = accepted;
    ASSERT_TRUE(set_service_status(service->handle, status));
}

// Runs until the Stop control comes, which the signal it sends itself must bring.
void service_entry(std::uint32_t, char16_t**) {
    auto handle = register_service_ctrl_handler("TestService", handle_control, nullptr);
    ASSERT_TRUE(handle);
    service->handle = *handle;
    report(STATE_RUNNING, ACCEPT_STOP | ACCEPT_SHUTDOWN);
    if (service->thread) {
        ::pthread_kill(*service->thread, service->signal);
    } else {
        ::kill(::getpid(), service->signal);
    }
    for (int i = 0; i < 1000 && !service->stopped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    report(STATE_STOPPED, 0);
}

// The socket the reports go to; the few of a run wait in its queue unread.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

// A library may start threads before main with neither signal blocked (WebKit's allocator
// does), and the system may hand a signal to any of them: the stop comes all the same.
TEST(ServiceDispatcher, StopSignalsBecomeTheStopControlWhicheverThreadTakesThem) {
    for (const int signal : {SIGTERM, SIGINT}) {
        for (const bool to_library_thread : {false, true}) {
            SCOPED_TRACE(std::string(sigabbrev_np(signal)) +
                         (to_library_thread ? " to the library's thread" : " to the process"));
            test::TempFolder folder;
            NotifySocket notify(folder.path() / "notify");
            ASSERT_TRUE(notify.bound());
            test::ScopedEnv notify_socket("NOTIFY_SOCKET", (folder.path() / "notify").string());

            std::promise<void> end;
            std::thread library([ended = end.get_future()] {
                sigset_t none;
                sigemptyset(&none);
                pthread_sigmask(SIG_SETMASK, &none, nullptr);
                ended.wait();
            });
            Service s;
            s.signal = signal;
            if (to_library_thread) s.thread = library.native_handle();
            service = &s;
            const auto exit_status = start_service_ctrl_dispatcher("TestService", service_entry);
            service = nullptr;
            end.set_value();
            library.join();

            ASSERT_TRUE(exit_status) << exit_status.error().full();
            EXPECT_EQ(*exit_status, 0);
            EXPECT_EQ(s.controls, std::vector<std::uint32_t>{CONTROL_STOP});
        }
    }
    // The signals' earlier actions are back.
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_DFL) << sigabbrev_np(signal);
    }
}

#endif
