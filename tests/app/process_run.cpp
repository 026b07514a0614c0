/*
 * Starts a child process with its standard output and error sent to files, waits for it with a
 * time limit, and kills it if it is still running when its Child is destroyed. On Windows the
 * command line is built by quoting each argument and the process handle is kept; elsewhere
 * posix_spawn is used and the pid is kept, both in one integer field. run_program scopes a Child
 * so the child has ended or been killed before the two files are read back.
 */
#include "process_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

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

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;
#endif

namespace kavlion::test {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#ifdef _WIN32
// One argument as the C runtime and CommandLineToArgvW split the command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    // Backslashes are held back until the next character decides how they are written: before a
    // quote each one doubles and one more escapes the quote, and before anything else they pass
    // unchanged.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Example: the argument a\"b gives 1*2+1 = 3 backslashes and then the quote, so it is
        // written as "a\\\"b", which splits back to a\"b.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Text that is not valid UTF-8 becomes an empty argument.
std::wstring wide(const std::string& text) {
    auto converted = core::utf8_to_utf16(text).value_or(std::u16string());
    return {converted.begin(), converted.end()};
}

// The handle is inheritable so the child can use it as a standard handle; CREATE_ALWAYS truncates
// a previous run's output.
HANDLE inheritable_file(const fs::path& path) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

fs::path kavlion_executable() {
    const fs::path self = platform::executable_path().value_or(fs::path());
    return (self.parent_path() / KAVLION_EXE_RELATIVE).lexically_normal();
}

#ifdef _WIN32

Child::Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& out,
             const fs::path& err) {
    std::wstring line;
    // The program is quoted as the first argument too, because the child sees line as its whole
    // command line.
    append_quoted(line, program.wstring());
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, wide(arg));
    }
    HANDLE out_file = inheritable_file(out);
    HANDLE err_file = inheritable_file(err);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    PROCESS_INFORMATION info{};
    // Inheriting handles (TRUE) is what gives the child the two files; line.data() is passed
    // because CreateProcessW may write into the command-line buffer.
    const BOOL ok = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   0, nullptr, nullptr, &startup, &info);
    // The error is read before CloseHandle can overwrite it. The parent's copies of the files are
    // closed either way.
    const DWORD error = GetLastError();
    CloseHandle(out_file);
    CloseHandle(err_file);
    if (!ok) {
        ADD_FAILURE() << "cannot start " << program.string() << ": error " << error;
        return;
    }
    // Only the process handle is kept. After a failure handle_ stays NONE and started() is false.
    CloseHandle(info.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
}

Child::~Child() {
    if (handle_ == NONE) return;
    // A zero wait tells whether the child has already ended. Otherwise it is killed with code 137
    // and waited for up to 30 s.
    if (!wait_for(std::chrono::milliseconds(0))) {
        TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
        wait_for(std::chrono::milliseconds(30000));
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    // A known exit code is cached and returned without waiting; a child that never started gives
    // nullopt.
    if (exit_code_ || handle_ == NONE) return exit_code_;
    auto process = reinterpret_cast<HANDLE>(handle_);
    if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

#else

Child::Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& out,
             const fs::path& err) {
    // argv[0] is the program path; owned keeps the strings alive while argv points into them.
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard input reads /dev/null and descriptors 1 and 2 are opened on the two
    // files, truncated.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int code = posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        ADD_FAILURE() << "cannot start " << program.string() << ": errno " << code;
        return;
    }
    handle_ = pid;
}

Child::~Child() {
    if (handle_ == NONE) return;
    if (!wait_for(std::chrono::milliseconds(0))) {
        ::kill(static_cast<pid_t>(handle_), SIGKILL);
        wait_for(std::chrono::milliseconds(30000));
    }
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    if (exit_code_ || handle_ == NONE) return exit_code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
        if (done == static_cast<pid_t>(handle_)) {
            // The code is a normal exit's status, or 128 plus the signal number, so SIGKILL (9)
            // gives 137, the same code the Windows side uses.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // An EINTR is retried; any other waitpid error gives nullopt. The loop otherwise polls
        // every 5 ms until the limit.
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// This only sends the signal; a later wait_for collects the exit code.
void Child::terminate() {
    if (handle_ != NONE) ::kill(static_cast<pid_t>(handle_), SIGTERM);
}

#endif

RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                      const fs::path& folder, std::chrono::milliseconds limit) {
    const fs::path out = folder / "stdout.txt";
    const fs::path err = folder / "stderr.txt";
    RunResult result;
    {
        // The block ends the Child before the files are read, so a child still running at the
        // limit is killed and waited for first; exit_code then stays nullopt.
        Child child(program, args, out, err);
        result.exit_code = child.wait_for(limit);
    }
    result.out = read_all(out);
    result.err = read_all(err);
    return result;
}

}  // namespace kavlion::test
