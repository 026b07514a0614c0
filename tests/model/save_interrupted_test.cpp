// A save killed at any moment leaves rules.json holding the old list or the new one.
#ifndef _WIN32

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "model/rules_file.hpp"
#include "../support/temp_folder.hpp"

using namespace kavlion::model;

namespace {

// List number n: its size and every rule's content depend on n, so a file holding
// parts of two lists can never equal one of them.
std::vector<Rule> list_number(std::uint32_t n) {
    std::vector<Rule> rules;
    for (std::uint32_t k = 0; k < 1 + n % 48; ++k) {
        RuleId::Bytes bytes{};
        bytes[0] = static_cast<std::uint8_t>(k);
        bytes[1] = static_cast<std::uint8_t>(n);
        bytes[2] = static_cast<std::uint8_t>(n >> 8);
        bytes[6] = 0x40;
        bytes[8] = 0x80;
        rules.push_back(Rule{RuleId(bytes), fmt::format("列表 {} 规则 {}", n, k), Protocol::Both,
                             SocketAddressV4{{127, 0, 0, 1}, std::uint16_t(k)},
                             fmt::format("host-{}:{}", n, k), k % 2 == 0});
    }
    return rules;
}

// Saves list after list, announcing each number on the pipe before its save begins.
[[noreturn]] void save_forever(const std::filesystem::path& dir, std::uint32_t first, int pipe) {
    for (std::uint32_t n = first;; ++n) {
        if (::write(pipe, &n, sizeof n) != sizeof n) ::_exit(3);
        if (!save_rules(dir, list_number(n))) ::_exit(2);
    }
}

}  // namespace

TEST(SaveInterrupted, KilledSaveLeavesTheOldOrTheNewList) {
    kavlion::test::TempFolder folder;
    const auto& dir = folder.path();
    std::uint32_t held = 0;
    ASSERT_TRUE(save_rules(dir, list_number(held)));

    std::mt19937 random(std::random_device{}());
    // A save takes a few milliseconds to tens of them, mostly in the flushes: kill
    // anywhere across several of them.
    std::uniform_int_distribution<int> delay_us(0, 50000);
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            save_forever(dir, held + 1, fds[1]);
        }
        ::close(fds[1]);
        // Wait until the child runs, then kill it at a random moment; check only after
        // the kill so that a failed check never leaves a child behind.
        std::uint32_t announced = 0;  // the last list whose save began
        const bool started = ::read(fds[0], &announced, sizeof announced) == sizeof announced;
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(child, &status, 0);
        std::uint32_t n = 0;
        while (::read(fds[0], &n, sizeof n) == sizeof n) announced = n;
        ::close(fds[0]);
        ASSERT_EQ(reaped, child);
        ASSERT_TRUE(started && WIFSIGNALED(status))
            << "child failed with exit status " << WEXITSTATUS(status);

        auto loaded = load_rules(dir);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().full();
        if (*loaded == list_number(announced)) {
            held = announced;
        } else {
            ASSERT_EQ(*loaded, list_number(announced - 1))
                << "round " << round << ": neither list " << announced << " nor the one before";
            held = announced - 1;
        }
    }
}

#endif
