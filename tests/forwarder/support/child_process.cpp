/*
 * Launches a test program from the same folder as the running test, on Windows through
 * CreateProcessW and elsewhere through posix_spawn. Both builds keep the child as one integer
 * handle, a process HANDLE or a pid, which the moved-from object clears. The first exit code that
 * wait_for sees is cached, and kill and the destructor build on wait_for. So a child that has
 * already been reaped is never waited on or signalled again.
 */
#include "support/child_process.hpp"

#include <thread>

#include "platform/os_error.hpp"
#include "platform/process_paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include "core/text.hpp"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;
#endif

namespace kavlion::test {

std::filesystem::path sibling_executable(std::string_view name) {
    // If the own path is unknown, the parent is empty and the result is just the bare name.
    auto self = platform::executable_path().value_or(std::filesystem::path());
#ifdef _WIN32
    return self.parent_path() / (std::string(name) + ".exe");
#else
    return self.parent_path() / std::string(name);
#endif
}

#ifdef _WIN32

namespace {

// One argument as the C runtime splits the command line: quoted, with the
// backslashes before a quote (and before the closing quote) doubled.
void append_quoted(std::string& line, std::string_view arg) {
    // Trace for a\"b: a is copied, the backslash is counted (1), and the quote makes it 2*1+1 = 3,
    // so the output is "a\\\"b".
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::string& error) {
    std::string line;
    // The program itself is quoted as the first argument, as the child's argv[0].
    append_quoted(line, program.string());
    for (const auto& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }
    auto wide = core::utf8_to_utf16(line).value_or(std::u16string());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the writable buffer of a copy.
    // TRUE lets the child inherit inheritable handles.
    if (!CreateProcessW(program.wstring().c_str(), reinterpret_cast<LPWSTR>(wide.data()), nullptr,
                        nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        error = platform::last_os_error_text();
        return std::nullopt;
    }
    // Only the process handle is kept, so the thread handle is closed at once.
    CloseHandle(info.hThread);
    return ChildProcess(reinterpret_cast<std::intptr_t>(info.hProcess));
}

ChildProcess::~ChildProcess() {
    // A moved-from object owns nothing.
    if (handle_ == kNone) return;
    kill();
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    // The cached code is returned without asking the system again.
    if (exit_code_) return exit_code_;
    auto process = reinterpret_cast<HANDLE>(handle_);
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

void ChildProcess::kill() {
    if (wait_for(std::chrono::milliseconds(0))) return;
    // 137 is 128 + 9, the same code that the POSIX wait_for reports for a child ended by SIGKILL.
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
    // The wait is bounded, so a child that will not end leaves exit_code_ empty instead of
    // blocking forever.
    wait_for(std::chrono::milliseconds(30000));
}

#else

std::optional<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::string& error) {
    // owned keeps the strings alive while argv points into them. argv ends with nullptr, as
    // exec-style calls require.
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes the path as given, with no PATH search. It returns the error number itself
    // instead of setting errno.
    const int code = posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (code != 0) {
        error = platform::os_error_text(code);
        return std::nullopt;
    }
    return ChildProcess(pid);
}

ChildProcess::~ChildProcess() {
    if (handle_ != kNone) kill();
}

// The pid can be reaped only once, so after a successful waitpid the cached code is the only
// source of the result.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, so the loop polls every 5 ms
        // until the deadline.
        const pid_t done = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_)) {
            // A child killed by a signal reports 128 + the signal number, for example SIGKILL (9)
            // gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // EINTR is retried. Any other error returns nullopt at once instead of waiting out the
        // timeout.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill() {
    // A child that has already been reaped is not signalled again.
    if (wait_for(std::chrono::milliseconds(0))) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    wait_for(std::chrono::milliseconds(30000));
}

#endif

}  // namespace kavlion::test
