#pragma once

// Load generators and sinks of the forwarding benchmark: non-blocking sockets on
// epoll, spread over several threads, so that the direct path is bound by the
// system and not by the generator. Every workload reports how busy its threads
// were (the busiest thread's CPU time over the wall time), so that a generator or
// a sink that has become the bottleneck shows in the table instead of hiding in
// the ratio.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavlion::bench {

// A sink that listens on 127.0.0.1 (port chosen by the system) until destroyed,
// served by `threads` threads, each with a listening socket of its own on the
// same port (the system spreads the clients over them).
class Sink {
public:
    // TcpEchoOnce echoes the first REQUEST_SIZE bytes of a connection and then closes
    // it, as a server that answers one request per connection does: the sink closes
    // first, so the time-wait state stays on the accepting side, and the generator's
    // connects do not have to search the port range past thousands of closed
    // connections (on the direct path that search alone bound the rate).
    // UdpEchoLarge echoes datagrams of any size; UdpEcho those of 2048 bytes at most.
    enum class Kind { TcpDiscardAck, TcpEcho, TcpEchoOnce, UdpEcho, UdpEchoLarge };
    static constexpr std::size_t REQUEST_SIZE = 64;
    Sink(Kind kind, int threads);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    std::uint16_t port() const { return port_; }
    // The CPU seconds each of the sink's threads has used so far.
    std::vector<double> thread_cpu() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A figure and how busy the generator's busiest thread was while measuring it
// (CPU time over wall time, 0 to 1).
struct Measured {
    double value = 0;
    double busy = 0;
    std::uint64_t failures = 0;  // connections that did not complete
};

// Each connection sends `bytes` and waits for the sink's acknowledgement of the
// whole amount; the aggregate rate in MB/s (0 when a connection failed).
Measured tcp_bulk(std::uint16_t port, int connections, std::uint64_t bytes, int threads);

// `workers` connections at a time, each connecting, sending 64 bytes, reading the
// echo until the sink closes the connection, and closing, for `seconds`; connections
// per second. Meant for a TcpEchoOnce sink.
Measured tcp_connection_rate(std::uint16_t port, int workers, double seconds, int threads);

// 64-byte round trips over one connection; the samples in microseconds.
struct RoundTrips {
    std::vector<double> samples;
    double busy = 0;
};
RoundTrips tcp_round_trips(std::uint16_t port, int count);

struct UdpResult {
    double datagrams_per_second = 0;  // echoes received
    double loss = 0;                  // fraction of datagrams without an echo
    double busy = 0;
};
// Clients that each keep `in_flight` 512-byte datagrams outstanding for `seconds`;
// a datagram not answered within 200 ms counts as lost.
UdpResult udp_echo(std::uint16_t port, int clients, int in_flight, double seconds, int threads);

// Opens `count` idle connections and keeps them until the object goes away.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, int count);
    ~IdleConnections();
    int opened() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

// The CPU seconds of the calling thread so far.
double own_thread_cpu();

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

}  // namespace kavlion::bench
