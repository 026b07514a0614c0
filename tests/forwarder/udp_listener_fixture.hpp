/*
 * A fixture that runs one UDP forwarding rule, bound on loopback, towards a target peer driven by
 * its own io_context. start() or start_towards() binds the rule, notes the chosen address and
 * spawns the listener on a four-worker runtime; TearDown() cancels it and waits for it to end. The
 * counters read the listener's shared stats, and start_fault must be set before start() for the
 * listener to receive it.
 */
#pragma once

// A UDP listener of one rule on 127.0.0.1 (port chosen by the system), relaying to
// a plain target socket, with its counters and log lines at hand.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "forwarder/udp_binding.hpp"
#include "forwarder/udp_listener.hpp"
#include "support/log_capture.hpp"
#include "udp_test_support.hpp"

namespace kavlion::test {

class UdpListenerTest : public ::testing::Test {
  protected:
    void start(std::size_t max_sessions = forwarder::MAX_UDP_SESSIONS,
               std::chrono::steady_clock::duration idle = forwarder::UDP_IDLE_TIMEOUT) {
        start_towards(fmt::format("127.0.0.1:{}", target.port()), max_sessions, idle);
    }

    void start_towards(const std::string& target_text, std::size_t max_sessions,
                       std::chrono::steady_clock::duration idle) {
        // Port 0 lets the system choose the port; the real one is read back from the bound socket.
        const model::SocketAddressV4 any_port{{127, 0, 0, 1}, 0};
        auto binding = rt.block_on(forwarder::bind_udp_rule(rt, any_port, target_text));
        ASSERT_TRUE(binding) << binding.error().full();
        // Read here, before the binding is moved into the listener task.
        listen = binding->socket->local_endpoint();
        listener = rt.spawn(forwarder::run_udp_listener(rt, std::move(*binding), cancel, stats,
                                                        max_sessions, idle, start_fault));
    }

    void TearDown() override {
        // Cancelling first lets the listener finish; valid() is false when no start was reached or
        // the bind failed.
        cancel.cancel();
        if (listener.valid()) {
            EXPECT_TRUE(listener.wait_for(5s));
        }
    }

    std::string listen_text() const { return fmt::format("127.0.0.1:{}", listen.port()); }
    std::uint32_t active() const { return stats->active_conns.load(); }
    std::uint64_t total() const { return stats->total_conns.load(); }
    std::uint64_t bytes_in() const { return stats->bytes_in.load(); }
    std::uint64_t bytes_out() const { return stats->bytes_out.load(); }

    // Lines other than the listener's own start line.
    std::size_t lines_beyond_start() const {
        // Counts every captured line except the listener's start line.
        std::size_t n = 0;
        for (const auto& line : logs.lines()) {
            n += line.message.starts_with("UDP 监听启动") ? 0 : 1;
        }
        return n;
    }

    runtime::Runtime rt{4};
    LogCapture logs;
    asio::io_context io;
    UdpPeer target{io};
    runtime::CancellationToken cancel;
    forwarder::SharedStats stats = std::make_shared<forwarder::RuleStats>();
    runtime::TaskHandle<void> listener;
    udp::endpoint listen;
    forwarder::SessionStartFault start_fault = nullptr;  // set before start()
};

}  // namespace kavlion::test
