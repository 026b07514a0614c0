/*
 * Checks bind_udp_rule, run to completion on a runtime through bind_rule. A good start gives a
 * socket bound on loopback and the target resolved to one address. A taken listen port, a bad or
 * unresolvable target and a resolver that does not answer each give an error whose text is
 * compared, and afterwards the listen port must be free again.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <fmt/format.h>

#include "forwarder/udp_binding.hpp"
#include "platform/os_error.hpp"
#include "udp_test_support.hpp"

using namespace kavlion;
using namespace kavlion::forwarder;
using asio::ip::udp;
using kavlion::test::udp_port_free;
using kavlion::test::UdpPeer;

namespace {

model::SocketAddressV4 loopback_listen(std::uint16_t port) {
    // Port 0 lets the system choose, which is why a bound socket's port is only checked to be
    // non-zero.
    return {{127, 0, 0, 1}, port};
}

core::Result<UdpBinding> bind_rule(runtime::Runtime& rt, const model::SocketAddressV4& listen,
                                   const std::string& target) {
    // Blocks the calling thread until the start has finished.
    return rt.block_on(bind_udp_rule(rt, listen, target));
}

}  // namespace

TEST(BindUdpRule, BindsTheListenAddressAndResolvesTheTargetOnce) {
    runtime::Runtime rt(2);
    const struct {
        std::string target;
        std::string expected;
    } cases[] = {
        {"127.0.0.1:5300", "127.0.0.1:5300"},
        // A name is looked up; localhost may come with ::1 first, which is skipped.
        {"localhost:5301", "127.0.0.1:5301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto binding = bind_rule(rt, loopback_listen(0), c.target);
        ASSERT_TRUE(binding) << binding.error().full();
        EXPECT_EQ(binding->socket->local_endpoint().address(), test::LOOPBACK);
        EXPECT_NE(binding->socket->local_endpoint().port(), 0);
        EXPECT_EQ(fmt::format("{}:{}", binding->target_addr.address().to_string(),
                              binding->target_addr.port()),
                  c.expected);
    }
}

TEST(BindUdpRule, ATakenListenAddressFailsWithTheSystemsText) {
    runtime::Runtime rt(2);
    asio::io_context io;
    UdpPeer taken(io);
    // A UdpPeer on a separate io_context holds the port for the whole call, so the bind must fail
    // with address in use.
    auto binding = bind_rule(rt, loopback_listen(taken.port()), "127.0.0.1:53");
    ASSERT_FALSE(binding);
    // The full text names the exact listen address of the failed bind, followed by the system's
    // text for the error.
    EXPECT_EQ(binding.error().full(),
              fmt::format("UDP bind 127.0.0.1:{} failed: {}", taken.port(),
                          platform::os_error_text(asio::error::address_in_use)));
}

TEST(BindUdpRule, TargetFailuresCloseTheBoundSocketAtOnce) {
    runtime::Runtime rt(2);
    // One port serves every case, which works only because each failed start releases it, as
    // checked at the end of each case.
    const std::uint16_t port = test::free_port();
    const struct {
        std::string target;
        std::string outer;
        std::string cause;  // empty: any resolver text, but there must be one
        // False means the error chain holds only the outer line.
        bool has_cause;
    } cases[] = {
        {"nothing.invalid:53", "解析 UDP 目标 nothing.invalid:53 失败", "", true},
        {"no-port-here", "解析 UDP 目标 no-port-here 失败", "invalid socket address", true},
        {"host.invalid:65536", "解析 UDP 目标 host.invalid:65536 失败", "invalid port value", true},
        {"host.invalid:dns", "解析 UDP 目标 host.invalid:dns 失败", "invalid port value", true},
        {"[::1]:53", "UDP 目标 [::1]:53 没有可用地址", "", false},
    };
    // 65536 is one past the largest 16-bit port and dns is not a number; both are rejected with
    // invalid port value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto binding = bind_rule(rt, loopback_listen(port), c.target);
        ASSERT_FALSE(binding);
        const auto chain = binding.error().chain();
        EXPECT_EQ(chain.front(), c.outer);
        if (!c.has_cause) {
            EXPECT_EQ(chain.size(), 1u);
        } else {
            // With a cause there are exactly two elements: the outer line, then the resolver's
            // text.
            ASSERT_EQ(chain.size(), 2u);
            if (!c.cause.empty()) {
                EXPECT_EQ(chain.back(), c.cause);
            }
            EXPECT_FALSE(chain.back().empty());
        }
        // The listen port can be bound again: the failed start kept no socket.
        EXPECT_TRUE(udp_port_free(port));
    }
}

// A resolver that does not answer (here: the one pool thread is kept busy, so the
// lookup never even starts) fails the start on time, with the port free again.
TEST(BindUdpRule, AResolverThatDoesNotAnswerFailsTheStartOnTime) {
    runtime::Runtime rt(2, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The shared_future is captured by value, so the blocked task keeps its own share of the state
    // while rt, declared earlier, outlives release.
    rt.blocking_pool().submit([released] { released.wait(); });

    const std::uint16_t port = test::free_port();
    auto binding = rt.block_on(
        bind_udp_rule(rt, loopback_listen(port), "localhost:5302", std::chrono::milliseconds(200)));
    // Released before any assertion, so a failing ASSERT cannot return while the pool thread is
    // still blocked as rt is torn down.
    release.set_value();
    ASSERT_FALSE(binding);
    EXPECT_EQ(binding.error().full(), "解析 UDP 目标 localhost:5302 超时");
    EXPECT_TRUE(udp_port_free(port));
}
