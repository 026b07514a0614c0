#pragma once

// Load generators and sinks of the forwarding benchmark: plain blocking sockets
// and threads, so that what is measured is the forwarder and not a second event
// loop in the load generator.

#include <cstdint>
#include <string>
#include <vector>

namespace kavlion::bench {

// A sink that listens on 127.0.0.1 (port chosen by the system) until stopped.
class Sink {
public:
    enum class Kind { TcpDiscardAck, TcpEcho, UdpEcho };
    explicit Sink(Kind kind);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    std::uint16_t port() const { return port_; }

private:
    struct Impl;
    Impl* impl_;
    std::uint16_t port_ = 0;
};

// Each connection sends `bytes` and waits for the sink's acknowledgement of the
// whole amount; the result is the aggregate rate in MB/s.
double tcp_bulk(std::uint16_t port, int connections, std::uint64_t bytes);

// Workers that each connect, send 64 bytes, read the echo and close, for
// `seconds`; connections per second.
double tcp_connection_rate(std::uint16_t port, int workers, double seconds);

// 64-byte round trips over one connection; the samples in microseconds.
std::vector<double> tcp_round_trips(std::uint16_t port, int count);

struct UdpResult {
    double datagrams_per_second;  // echoes received
    double loss;                  // fraction of datagrams without an echo
};
// Clients that each keep `in_flight` 512-byte datagrams outstanding for `seconds`.
UdpResult udp_echo(std::uint16_t port, int clients, int in_flight, double seconds);

// Opens `count` idle connections and keeps them until the object goes away.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, int count);
    ~IdleConnections();
    int opened() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);

}  // namespace kavlion::bench
