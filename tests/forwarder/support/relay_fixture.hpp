#pragma once

// The fixture of the relay tests: a runtime for the rule, one for the peers, the log lines,
// and a target listening on 127.0.0.1.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/tcp_harness.hpp"

namespace kavlion::tcp_test {

class RelayFixture : public ::testing::Test {
protected:
    runtime::Runtime rt{4};
    runtime::Runtime peers{2};
    test::LogCapture logs;
    tcp::acceptor target = listen_on_loopback(peers.io());
    std::string target_text = fmt::format("127.0.0.1:{}", target.local_endpoint().port());

    // A client connected to the rule, and the connection the relay made as the target takes it.
    std::optional<tcp::socket> connect(const TcpRule& rule) {
        return connect_now(peers, rule.endpoint());
    }
    std::optional<tcp::socket> accept_at_target() { return accept_now(peers, target); }
};

}  // namespace kavlion::tcp_test
