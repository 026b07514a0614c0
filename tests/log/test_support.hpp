#pragma once

// Helpers shared by the log and service suites: a private temporary folder and a
// scoped environment variable.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/temp_folder.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace kavlion::test {

// The first bytes of a file, for files too large to compare whole.
inline std::string read_head(const std::filesystem::path& path, std::size_t count) {
    std::string head(count, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(count));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// Sets (or with nullopt removes) an environment variable of this process and puts
// the former state back when it goes away. ASCII names and values only, except
// for invalid_text(), which stores a value that is not valid text on this system.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        former_ = get();
        set(value);
    }
    static ScopedEnv invalid_text(const char* name) {
        ScopedEnv env(name, std::nullopt);
#ifdef _WIN32
        SetEnvironmentVariableW(env.wide_name().c_str(), L"\xD800");  // unpaired surrogate
#else
        setenv(name, "\xff\xfe", 1);
#endif
        return env;
    }
    ScopedEnv(ScopedEnv&& other) noexcept
        : name_(std::move(other.name_)), former_(std::move(other.former_)) {
        other.name_.clear();
    }
    ~ScopedEnv() {
        if (!name_.empty()) set(former_);
    }

private:
#ifdef _WIN32
    std::wstring wide_name() const {
        return {name_.begin(), name_.end()};
    }
    std::optional<std::string> get() const {
        wchar_t buffer[1024];
        SetLastError(0);
        const DWORD len = GetEnvironmentVariableW(wide_name().c_str(), buffer, 1024);
        if (len == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string(buffer, buffer + (len < 1024 ? len : 0));
    }
    void set(const std::optional<std::string>& value) const {
        const std::wstring wide = value ? std::wstring(value->begin(), value->end()) : L"";
        SetEnvironmentVariableW(wide_name().c_str(), value ? wide.c_str() : nullptr);
    }
#else
    std::optional<std::string> get() const {
        const char* value = std::getenv(name_.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    void set(const std::optional<std::string>& value) const {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
#endif

    std::string name_;
    std::optional<std::string> former_;
};

}  // namespace kavlion::test
