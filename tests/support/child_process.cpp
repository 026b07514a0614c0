/*
 * Starts and watches child processes for tests: on Windows through CreateProcessW with a quoted
 * command line, on Linux through posix_spawn with an environment built from this process's own
 * plus the requested changes. The child's process HANDLE or pid lives in handle_. wait_for stores
 * the exit code in exit_code_, so later waits, kill and the destructor reuse it without asking the
 * system again. kill waits after ending the child, so that its code is recorded and, on Linux, the
 * child is reaped. run_program starts a child with its output sent to files, waits up to a limit,
 * and reads the files only after the child object is gone.
 */
#include "support/child_process.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/process_paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include "core/text.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

// The process's own environment, a null-terminated array of NAME=VALUE strings, copied to build
// the child's.
extern char** environ;
#endif

namespace kavlion::test {

namespace fs = std::filesystem;

fs::path sibling_executable(std::string_view name) {
    // With no known executable path, self is empty and the result is the bare name, relative to
    // the current folder.
    auto self = platform::executable_path().value_or(fs::path());
#ifdef _WIN32
    return self.parent_path() / (std::string(name) + ".exe");
#else
    return self.parent_path() / std::string(name);
#endif
}

#ifdef _WIN32

namespace {

// One argument as the C runtime and CommandLineToArgvW split the command line: quoted, with
// the backslashes before a quote (and before the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Backslashes are counted, not written, until the next character shows whether they precede a
    // quote; for example a\"b becomes "a\\\"b".
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1, so the quote itself stays literal; elsewhere
        // the count is written unchanged.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring wide(const std::string& text) {
    // Text that is not valid UTF-8 becomes an empty argument instead of failing the start.
    auto converted = core::utf8_to_utf16(text).value_or(std::u16string());
    return {converted.begin(), converted.end()};
}

// A file the child can inherit as a standard handle.
HANDLE inheritable_file(const fs::path& path) {
    // The handle is marked inheritable so that it passes to the child, which CreateProcessW starts
    // with inheritance on.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                std::string& error,
                                                const std::optional<ChildOutput>& output) {
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = inheritable_file(output->out);
        startup.hStdError = inheritable_file(output->err);
    }
    PROCESS_INFORMATION info{};
    // lpCommandLine must be writable, hence line.data(). Inheritance is TRUE, so every inheritable
    // handle of this process is passed on.
    const BOOL ok = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   0, nullptr, nullptr, &startup, &info);
    // The error text is taken before CloseHandle runs, since that call could change the last
    // error.
    if (!ok) error = platform::last_os_error_text();
    // The parent's copies are closed whether or not the start succeeded; a started child holds its
    // own inherited copies.
    if (output) {
        CloseHandle(startup.hStdOutput);
        CloseHandle(startup.hStdError);
    }
    if (!ok) return std::nullopt;
    CloseHandle(info.hThread);
    return ChildProcess(reinterpret_cast<std::intptr_t>(info.hProcess));
}

ChildProcess::~ChildProcess() {
    // A moved-from object holds kNone and owns nothing.
    if (handle_ == kNone) return;
    kill();
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    auto process = reinterpret_cast<HANDLE>(handle_);
    // Any result other than signaled, WAIT_FAILED included, is reported as still running.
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
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
    // Waits so that exit_code_ is recorded; a child not gone within 30 s leaves it unset.
    wait_for(std::chrono::milliseconds(30000));
}

#else

std::optional<ChildProcess> ChildProcess::start(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                std::string& error,
                                                const std::optional<ChildOutput>& output) {
    return start(program, args, error, output, {});
}

std::optional<ChildProcess> ChildProcess::start(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                std::string& error,
                                                const std::optional<ChildOutput>& output,
                                                const EnvironmentChanges& environment) {
    std::vector<std::string> entries;
    // Every entry whose name appears in `environment` is dropped, whether the change sets or
    // removes it. For {HOME: "/x", LANG: nullopt}, both old entries go and only HOME=/x is added
    // back.
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' makes find return npos, so its whole text is taken as the name.
        if (!environment.contains(std::string(text.substr(0, text.find('='))))) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        if (value) entries.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    // These pointers point into entries, which must not change until posix_spawn has run.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output->out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, output->err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    // posix_spawn does no PATH search, so the program must be a path. It returns the error number
    // instead of setting errno.
    const int code =
        posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        error = platform::os_error_text(code);
        return std::nullopt;
    }
    return ChildProcess(pid);
}

ChildProcess::~ChildProcess() {
    // On Linux there is no handle to close; kill reaps a child that is still running.
    if (handle_ != kNone) kill();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // Polls with WNOHANG every 5 ms until the deadline, so a zero timeout checks only once.
        const pid_t done = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_)) {
            // A child ended by a signal gets 128 plus its number, for example 137 for SIGKILL (9).
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // EINTR is retried; any other failure of waitpid ends the wait with nullopt.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill() {
    if (wait_for(std::chrono::milliseconds(0))) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    wait_for(std::chrono::milliseconds(30000));
}

void ChildProcess::terminate() {
    ::kill(static_cast<pid_t>(handle_), SIGTERM);
}

#endif

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& folder, std::chrono::milliseconds limit) {
    const ChildOutput output{folder / "stdout.txt", folder / "stderr.txt"};
    RunResult result;
    std::string error;
    {
        auto child = ChildProcess::start(program, args, error, output);
        if (!child) {
            // exit_code stays nullopt, and err carries the reason the start failed.
            result.err = "cannot start " + program.string() + ": " + error;
            return result;
        }
        result.exit_code = child->wait_for(limit);
    }
    result.out = read_all(output.out);
    result.err = read_all(output.err);
    return result;
}

}  // namespace kavlion::test
