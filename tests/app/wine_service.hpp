#pragma once

// Windows (under Wine): the real service manager as the program's process tests see it: the
// service's state, its removal whatever a failed test left behind, and the folder the service
// reads its rules from.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace kavlion::test {

inline constexpr const wchar_t* SERVICE_NAME_W = L"KavlionService";

class ScHandle {
  public:
    explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~ScHandle() {
        if (h_ != nullptr) CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }

  private:
    SC_HANDLE h_;
};

// The service's status; nullopt while it is not registered.
inline std::optional<SERVICE_STATUS> query_service() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), SERVICE_NAME_W, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    if (service.get() == nullptr || !QueryServiceStatus(service.get(), &status))
        return std::nullopt;
    return status;
}

// Polls the status until it shows `state`; bounded.
inline std::optional<SERVICE_STATUS> wait_service_state(
    DWORD state, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<SERVICE_STATUS> status;
    while (std::chrono::steady_clock::now() < until) {
        status = query_service();
        if (status && status->dwCurrentState == state) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
}

// Stops and removes the service whatever state a failed test left it in.
inline void remove_service() {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    {
        ScHandle service(OpenServiceW(manager.get(), SERVICE_NAME_W,
                                      SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
        if (service.get() == nullptr) return;
        SERVICE_STATUS status{};
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        DeleteService(service.get());
    }
    // The name is free once the last handle is closed and the process is gone. Bounded.
    for (int i = 0; i < 200; ++i) {
        ScHandle again(OpenServiceW(manager.get(), SERVICE_NAME_W, SERVICE_QUERY_STATUS));
        if (again.get() == nullptr) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The folder that Wine's service manager hands its services as PROGRAMDATA: the Public
// profile folder, whatever the starting process has (and a registration's own Environment
// value is not passed on). The commands that copy the rules must see the same value.
inline std::string services_program_data() {
    wchar_t buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", L"Public",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
        return "C:\\ProgramData";
    }
    return std::filesystem::path(buffer).string();
}

// Removes the service folder, and the folders "install" and "start" moved aside beside it.
inline void clear_service_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path(), ec)) {
        if (entry.path().filename().wstring().starts_with(folder.filename().wstring() +
                                                          L".untrusted-")) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

// The service log's text without its colour codes (the service's environment, not the test's,
// decides whether it has them).
inline std::string without_colour(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            const auto end = text.find('m', i);
            if (end == std::string::npos) break;
            i = end;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace kavlion::test
