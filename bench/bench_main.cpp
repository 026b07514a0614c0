// The forwarding benchmark: measures the forwarder, running in a process of its
// own, against the direct path from the same load generator to the same sinks.
// Every figure is a median over repetitions and a ratio to the direct path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "forwarder_process.hpp"
#include "load.hpp"
#include "model/rules_file.hpp"

namespace fs = std::filesystem;
using namespace kavlion;
using namespace std::chrono_literals;

namespace {

struct Options {
    fs::path forwarder;
    int repetitions = 5;
    double seconds = 2.0;
    std::uint64_t bulk_bytes = 256ull << 20;
    bool with_taskset = false;
    // Threads of the load generator, and of each sink.
    int threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2);
    std::string only;  // empty: every workload but the churn and the burst, run alone
    bool runs(const char* workload) const {
        return only.empty() ? std::string_view(workload) != "churn" : only == workload;
    }
};

// Datagrams each UDP client keeps outstanding.
constexpr int UDP_IN_FLIGHT = 8;
// A load thread this busy on the direct path may be what bounds the direct figure.
constexpr double BOUND_BUSY = 0.90;

// Ports on 127.0.0.1 that the system picks, each kept bound by its probe until the
// probes go: a port whose probe is closed may be picked again, and two rules would
// then be given the same port.
class PortProbes {
  public:
    PortProbes() = default;
    PortProbes(const PortProbes&) = delete;
    PortProbes& operator=(const PortProbes&) = delete;
    ~PortProbes() {
        for (const int fd : fds_) ::close(fd);
    }

    std::uint16_t pick(int type) {
        const int fd = ::socket(AF_INET, type, 0);
        fds_.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

  private:
    std::vector<int> fds_;
};

std::uint16_t free_port(int type) {
    return PortProbes().pick(type);
}

using bench::ForwarderProcess;
using bench::make_rule;

// Resident and proportional set size of a process, in KiB.
std::pair<long, long> memory_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    long rss = 0, pss = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) rss = std::stol(line.substr(4));
        if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
    }
    return {rss, pss};
}

// How busy the load's busiest thread was, generator and sink apart, on each path.
struct Busy {
    double generator = 0;
    double sink = 0;
    double machine = 0;    // share of all the machine's CPU time that was busy
    double forwarder = 0;  // the forwarder's CPU time over the wall time, in cores
};

// The machine's CPU time since boot, in clock ticks: busy, and in all (/proc/stat).
std::pair<double, double> machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double total = 0, idle = 0;
    for (int i = 0; i < 8; ++i) {  // user nice system idle iowait irq softirq steal
        double v = 0;
        in >> v;
        total += v;
        if (i == 3 || i == 4) idle += v;
    }
    return {total - idle, total};
}

// A process's CPU time in seconds, user and system (/proc/PID/stat); 0 when unknown.
double process_cpu(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Row {
    std::string name;
    std::string unit;
    double direct;
    double forwarded;
    std::string target;  // e.g. ">= 0.30x"
    bool higher_is_better;
    double bound;
    Busy busy_direct{};
    Busy busy_forwarded{};
};

// One measurement's result with the generator's busiest thread.
struct Sample {
    double value;
    double generator_busy;
};

// While `run` runs: the busiest sink thread's share of the wall time, how busy the
// whole machine was and how many cores' time the forwarder (`forwarder`) took; the
// highest of the calls that share `busy`.
template <typename F>
auto with_busy(const bench::Sink& sink, pid_t forwarder, Busy& busy, F run) {
    const auto cpu0 = sink.thread_cpu();
    const auto [machine_busy0, machine_total0] = machine_ticks();
    const double forwarder0 = process_cpu(forwarder);
    const auto wall0 = std::chrono::steady_clock::now();
    auto result = run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto cpu1 = sink.thread_cpu();
    const auto [machine_busy1, machine_total1] = machine_ticks();
    for (std::size_t i = 0; i < cpu0.size() && wall > 0; ++i) {
        busy.sink = std::max(busy.sink, (cpu1[i] - cpu0[i]) / wall);
    }
    if (machine_total1 > machine_total0) {
        busy.machine = std::max(busy.machine, (machine_busy1 - machine_busy0) /
                                                  (machine_total1 - machine_total0));
    }
    if (wall > 0) {
        busy.forwarder = std::max(busy.forwarder, (process_cpu(forwarder) - forwarder0) / wall);
    }
    return result;
}

struct Medians {
    double direct;
    double forwarded;
    Busy busy_direct;
    Busy busy_forwarded;
};

// Runs `measure` against both paths, alternating, and keeps the medians; the busy
// figures are the highest of the repetitions.
Medians measure_both(int reps, const bench::Sink& sink, pid_t forwarder, std::uint16_t direct,
                     std::uint16_t forwarded, const std::function<Sample(std::uint16_t)>& measure) {
    std::vector<double> d, f;
    Medians m{};
    for (int i = 0; i < reps; ++i) {
        const Sample sd =
            with_busy(sink, forwarder, m.busy_direct, [&] { return measure(direct); });
        const Sample sf =
            with_busy(sink, forwarder, m.busy_forwarded, [&] { return measure(forwarded); });
        d.push_back(sd.value);
        f.push_back(sf.value);
        m.busy_direct.generator = std::max(m.busy_direct.generator, sd.generator_busy);
        m.busy_forwarded.generator = std::max(m.busy_forwarded.generator, sf.generator_busy);
    }
    m.direct = bench::median(d);
    m.forwarded = bench::median(f);
    return m;
}

std::string percent(double share) { return fmt::format("{:.0f}", share * 100); }

// Sessions of the churn workload: as many as a rule may hold at once.
constexpr int CHURN_SESSIONS = 4096;
constexpr int CHURN_ROUNDS = 3;
// A session ends 60 s after its client's last datagram; this leaves it time to.
constexpr auto CHURN_IDLE_WAIT = 63s;

// One client from a new source port, as a DNS client is: one datagram, its echo
// (at most 1 s), closed. False when no echo came back.
bool one_shot_client(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    char data[64] = "churn";
    bool echoed = false;
    if (::sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
        pollfd p{fd, POLLIN, 0};
        echoed = ::poll(&p, 1, 1000) == 1 && ::recv(fd, data, sizeof data, 0) > 0;
    }
    ::close(fd);
    return echoed;
}

// Rounds of CHURN_SESSIONS clients, each from a new source port, whose sessions
// then end by their idle time: the forwarder's resident memory with each round's
// sessions live and after their end, and what each live session costs over the
// idle forwarder.
void run_churn(const Options& opt) {
    bench::Sink udp(bench::Sink::Kind::UdpEcho, opt.threads);
    const std::uint16_t f_udp = free_port(SOCK_DGRAM);
    const fs::path dir = fs::temp_directory_path() / fmt::format("kavlion-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::vector<model::Rule> rules = {
        make_rule(model::Protocol::Udp, f_udp, udp.port(), "churn")};
    if (!model::save_rules(dir, rules)) std::exit(2);
    fmt::print("\nUDP session churn: {} clients a round, each from a new source port, then their "
               "sessions' idle end ({} s a round)\n",
               CHURN_SESSIONS, std::chrono::duration_cast<std::chrono::seconds>(CHURN_IDLE_WAIT).count());
    fmt::print("{:<8} {:>10} {:>14} {:>14} {:>16} {:<10} {:<4}\n", "round", "no echo",
               "RSS live KiB", "RSS after KiB", "per session KiB", "target", "met");
    bool all_met = true;
    {
        ForwarderProcess forwarder(opt.forwarder, dir);
        std::this_thread::sleep_for(300ms);
        const long idle = memory_kib(forwarder.pid()).first;
        fmt::print("{:<8} {:>10} {:>14} {:>14}\n", "idle", "", idle, "");
        for (int round = 1; round <= CHURN_ROUNDS; ++round) {
            int lost = 0;
            for (int i = 0; i < CHURN_SESSIONS; ++i) lost += one_shot_client(f_udp) ? 0 : 1;
            const long live = memory_kib(forwarder.pid()).first;
            std::this_thread::sleep_for(CHURN_IDLE_WAIT);
            const long after = memory_kib(forwarder.pid()).first;
            const double per = static_cast<double>(live - idle) / CHURN_SESSIONS;
            const bool met = per <= 12;
            all_met = all_met && met;
            fmt::print("{:<8} {:>10} {:>14} {:>14} {:>16.2f} {:<10} {:<4}\n", round, lost, live,
                       after, per, "<= 12 KiB", met ? "yes" : "NO");
        }
    }
    fs::remove_all(dir);
    if (!all_met) fmt::print("note: a round's sessions cost more than 12 KiB each\n");
}

// The burst: clients sending datagrams as large as the forwarder's buffers take,
// then nothing, until their sessions have ended by their idle time.
constexpr int BURST_CLIENTS = 64;
constexpr std::size_t BURST_SIZE = 60000;
constexpr int BURST_IN_FLIGHT = 4;
constexpr auto BURST_TIME = 3s;
// What the forwarder may hold after the idle time beyond what it held before.
constexpr long BURST_KEPT_KIB = 1536;

// 60,000-byte datagrams from BURST_CLIENTS clients for BURST_TIME, each keeping
// BURST_IN_FLIGHT outstanding; the echoes received.
std::uint64_t large_datagram_burst(std::uint16_t port) {
    const sockaddr_in to = [&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }();
    std::vector<pollfd> clients;
    std::vector<int> outstanding(BURST_CLIENTS, 0);
    for (int i = 0; i < BURST_CLIENTS; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        clients.push_back({fd, POLLIN, 0});
    }
    std::vector<char> data(BURST_SIZE, 'b');
    std::vector<char> in(65536);
    std::uint64_t echoes = 0;
    const auto until = std::chrono::steady_clock::now() + BURST_TIME;
    auto last_echo = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < BURST_CLIENTS; ++i) {
            while (outstanding[i] < BURST_IN_FLIGHT &&
                   ::send(clients[i].fd, data.data(), data.size(), 0) > 0) {
                ++outstanding[i];
            }
        }
        if (::poll(clients.data(), clients.size(), 20) > 0) {
            for (int i = 0; i < BURST_CLIENTS; ++i) {
                while (::recv(clients[i].fd, in.data(), in.size(), 0) > 0) {
                    ++echoes;
                    outstanding[i] = std::max(0, outstanding[i] - 1);
                    last_echo = std::chrono::steady_clock::now();
                }
            }
        }
        // Datagrams lost on the way: the clients fill their windows again.
        if (std::chrono::steady_clock::now() - last_echo > 200ms) {
            std::fill(outstanding.begin(), outstanding.end(), 0);
            last_echo = std::chrono::steady_clock::now();
        }
    }
    for (const auto& c : clients) ::close(c.fd);
    return echoes;
}

// The forwarder's resident memory before a burst of large datagrams, at its end,
// and once the burst's sessions have ended by their idle time: what the burst
// leaves behind.
void run_burst(const Options& opt) {
    bench::Sink udp(bench::Sink::Kind::UdpEchoLarge, opt.threads);
    const std::uint16_t f_udp = free_port(SOCK_DGRAM);
    const fs::path dir = fs::temp_directory_path() / fmt::format("kavlion-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::vector<model::Rule> rules = {
        make_rule(model::Protocol::Udp, f_udp, udp.port(), "burst")};
    if (!model::save_rules(dir, rules)) std::exit(2);
    fmt::print("\nUDP burst: {} clients sending {}-byte datagrams for {} s, then their sessions' "
               "idle end ({} s)\n",
               BURST_CLIENTS, BURST_SIZE,
               std::chrono::duration_cast<std::chrono::seconds>(BURST_TIME).count(),
               std::chrono::duration_cast<std::chrono::seconds>(CHURN_IDLE_WAIT).count());
    fmt::print("{:>10} {:>15} {:>15} {:>15} {:>10} {:<10} {:<4}\n", "echoes", "RSS before KiB",
               "RSS burst KiB", "RSS after KiB", "kept KiB", "target", "met");
    {
        ForwarderProcess forwarder(opt.forwarder, dir);
        std::this_thread::sleep_for(300ms);
        const long before = memory_kib(forwarder.pid()).first;
        const std::uint64_t echoes = large_datagram_burst(f_udp);
        const long burst = memory_kib(forwarder.pid()).first;
        std::this_thread::sleep_for(CHURN_IDLE_WAIT);
        const long after = memory_kib(forwarder.pid()).first;
        const long kept = after - before;
        fmt::print("{:>10} {:>15} {:>15} {:>15} {:>10} {:<10} {:<4}\n", echoes, before, burst,
                   after, kept, fmt::format("<= {} KiB", BURST_KEPT_KIB),
                   kept <= BURST_KEPT_KIB ? "yes" : "NO");
    }
    fs::remove_all(dir);
}

void run_suite(const Options& opt, bool taskset) {
    bench::Sink discard(bench::Sink::Kind::TcpDiscardAck, opt.threads);
    bench::Sink echo(bench::Sink::Kind::TcpEcho, opt.threads);
    bench::Sink echo_once(bench::Sink::Kind::TcpEchoOnce, opt.threads);
    bench::Sink udp(bench::Sink::Kind::UdpEcho, opt.threads);

    const auto [f_discard, f_echo, f_echo_once, f_udp] = [] {
        PortProbes probes;
        return std::array{probes.pick(SOCK_STREAM), probes.pick(SOCK_STREAM),
                          probes.pick(SOCK_STREAM), probes.pick(SOCK_DGRAM)};
    }();
    const fs::path dir = fs::temp_directory_path() / fmt::format("kavlion-bench-{}", ::getpid());
    fs::create_directories(dir);
    const std::vector<model::Rule> rules = {
        make_rule(model::Protocol::Tcp, f_discard, discard.port(), "bulk"),
        make_rule(model::Protocol::Tcp, f_echo, echo.port(), "echo"),
        make_rule(model::Protocol::Tcp, f_echo_once, echo_once.port(), "echo-once"),
        make_rule(model::Protocol::Udp, f_udp, udp.port(), "udp"),
    };
    if (!model::save_rules(dir, rules)) std::exit(2);

    std::vector<Row> rows;
    std::vector<std::string> notes;
    {
        ForwarderProcess forwarder(opt.forwarder, dir, taskset);
        const int reps = opt.repetitions;
        for (int conns : {1, 8}) {
            if (!opt.runs("bulk")) break;
            const std::uint64_t per = opt.bulk_bytes / static_cast<std::uint64_t>(conns);
            const auto m = measure_both(reps, discard, forwarder.pid(), discard.port(), f_discard, [&](std::uint16_t p) {
                const auto r = bench::tcp_bulk(p, conns, per, opt.threads);
                return Sample{r.value, r.busy};
            });
            const double bound = conns == 1 ? 0.30 : 0.50;
            rows.push_back({fmt::format("TCP bulk, {} conn", conns), "MB/s", m.direct, m.forwarded,
                            fmt::format(">= {:.2f}x", bound), true, bound, m.busy_direct,
                            m.busy_forwarded});
        }
        if (opt.runs("connections")) {
            std::uint64_t failures = 0;
            const auto m = measure_both(reps, echo_once, forwarder.pid(), echo_once.port(), f_echo_once, [&](std::uint16_t p) {
                const auto r = bench::tcp_connection_rate(p, 32, opt.seconds, opt.threads);
                failures += r.failures;
                return Sample{r.value, r.busy};
            });
            rows.push_back({"TCP connections, 32 workers", "conn/s", m.direct, m.forwarded,
                            ">= 0.55x", true, 0.55, m.busy_direct, m.busy_forwarded});
            if (failures > 0) {
                notes.push_back(fmt::format("{} connections of the connection workload failed",
                                            failures));
            }
        }
        if (opt.runs("round-trip")) {
            std::vector<double> d50, f50, d99, f99;
            Busy bd, bf;
            for (int i = 0; i < reps; ++i) {
                auto d = with_busy(echo, forwarder.pid(), bd, [&] { return bench::tcp_round_trips(echo.port(), 20000); });
                auto f = with_busy(echo, forwarder.pid(), bf, [&] { return bench::tcp_round_trips(f_echo, 20000); });
                bd.generator = std::max(bd.generator, d.busy);
                bf.generator = std::max(bf.generator, f.busy);
                d50.push_back(bench::percentile(d.samples, 0.5));
                d99.push_back(bench::percentile(d.samples, 0.99));
                f50.push_back(bench::percentile(f.samples, 0.5));
                f99.push_back(bench::percentile(f.samples, 0.99));
            }
            rows.push_back({"round trip 64 B, p50", "us", bench::median(d50), bench::median(f50),
                            "<= 1.25x", false, 1.25, bd, bf});
            rows.push_back({"round trip 64 B, p99", "us", bench::median(d99), bench::median(f99),
                            "<= 1.25x", false, 1.25, bd, bf});
        }
        for (int clients : {1, 64}) {
            if (!opt.runs("udp")) break;
            std::vector<double> d, f, dl, fl;
            Busy bd, bf;
            for (int i = 0; i < reps; ++i) {
                auto rd = with_busy(udp, forwarder.pid(), bd, [&] {
                    return bench::udp_echo(udp.port(), clients, UDP_IN_FLIGHT, opt.seconds, opt.threads);
                });
                auto rf = with_busy(udp, forwarder.pid(), bf, [&] {
                    return bench::udp_echo(f_udp, clients, UDP_IN_FLIGHT, opt.seconds, opt.threads);
                });
                bd.generator = std::max(bd.generator, rd.busy);
                bf.generator = std::max(bf.generator, rf.busy);
                d.push_back(rd.datagrams_per_second);
                f.push_back(rf.datagrams_per_second);
                dl.push_back(rd.loss);
                fl.push_back(rf.loss);
            }
            const double bound = clients == 1 ? 0.55 : 0.35;
            const std::string who = fmt::format("{} client{}", clients, clients == 1 ? "" : "s");
            rows.push_back({fmt::format("UDP 512 B, {}", who), "dgram/s", bench::median(d),
                            bench::median(f), fmt::format(">= {:.2f}x", bound), true, bound, bd, bf});
            rows.push_back({fmt::format("UDP loss, {}", who), "%", bench::median(dl) * 100,
                            bench::median(fl) * 100, "< 0.1%", false, -1});
        }
        if (opt.runs("memory")) {
            std::this_thread::sleep_for(300ms);
            const auto [rss0, pss0] = memory_kib(forwarder.pid());
            bench::IdleConnections idle(f_echo, 1000);
            std::this_thread::sleep_for(500ms);
            const auto [rss1, pss1] = memory_kib(forwarder.pid());
            const double n = std::max(1, idle.opened());
            rows.push_back({"idle forwarder RSS", "KiB", 0, static_cast<double>(rss0), "", false, -2});
            rows.push_back({"RSS with 1000 idle conns", "KiB", 0, static_cast<double>(rss1), "", false, -2});
            rows.push_back({"PSS with 1000 idle conns", "KiB", 0, static_cast<double>(pss1), "", false, -2});
            rows.push_back({"RSS per idle conn", "KB", 0, (rss1 - rss0) * 1.024 / n, "<= 24 KB", false, -3});
            rows.push_back({"PSS per idle conn", "KB", 0, (pss1 - pss0) * 1.024 / n, "<= 24 KB", false, -3});
        }
    }
    fs::remove_all(dir);

    fmt::print("\n{}; load: {} generator and {} sink threads per workload\n",
               taskset ? "Forwarder limited to 4 cores (taskset -c 0-3)" : "Forwarder on all cores",
               opt.threads, opt.threads);
    fmt::print("{:<28} {:>7} {:>11} {:>11} {:>7}  {:<9} {:<4} {:>9} {:>9} {:>9} {:>5}\n",
               "measurement", "unit", "direct", "forwarded", "ratio", "target", "met", "gen d/f",
               "sink d/f", "cpu d/f", "fwd");
    for (const Row& r : rows) {
        std::string ratio, met, gen, sink, machine, fwd;
        if (r.bound > 0) {
            const double q = r.direct > 0 ? r.forwarded / r.direct : 0;
            ratio = fmt::format("{:.2f}x", q);
            met = (r.higher_is_better ? q >= r.bound : q <= r.bound) ? "yes" : "NO";
            gen = percent(r.busy_direct.generator) + "/" + percent(r.busy_forwarded.generator);
            sink = percent(r.busy_direct.sink) + "/" + percent(r.busy_forwarded.sink);
            machine = percent(r.busy_direct.machine) + "/" + percent(r.busy_forwarded.machine);
            fwd = fmt::format("{:.1f}", r.busy_forwarded.forwarder);
            if (std::max(r.busy_direct.generator, r.busy_direct.sink) >= BOUND_BUSY) {
                notes.push_back(fmt::format(
                    "{}: a thread of the load was busy {}% of the time on the direct path, so the "
                    "direct figure may be bound by the load itself",
                    r.name, percent(std::max(r.busy_direct.generator, r.busy_direct.sink))));
            }
        } else if (r.bound == -1) {
            met = r.forwarded < 0.1 ? "yes" : "NO";
        } else if (r.bound == -3) {
            met = r.forwarded <= 24 ? "yes" : "NO";
        }
        const std::string direct = r.bound == -2 || r.bound == -3 ? "" : fmt::format("{:.2f}", r.direct);
        fmt::print("{:<28} {:>7} {:>11} {:>11.2f} {:>7}  {:<9} {:<4} {:>9} {:>9} {:>9} {:>5}\n",
                   r.name, r.unit, direct, r.forwarded, ratio, r.target, met, gen, sink, machine,
                   fwd);
    }
    fmt::print("gen d/f, sink d/f: the busiest load thread's CPU time over the wall time, in %, "
               "on the direct and the forwarded path\n"
               "cpu d/f: the busy share of all the machine's CPU time, in %, on the direct and the "
               "forwarded path; fwd: the cores' worth of CPU time the forwarder took\n");
    for (const auto& note : notes) fmt::print("note: {}\n", note);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    opt.forwarder = fs::path(argv[0]).parent_path() / "kavlion_bench_forwarder";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            opt.repetitions = 3;
            opt.seconds = 0.5;
            opt.bulk_bytes = 64ull << 20;
        } else if (a == "--taskset") {
            opt.with_taskset = true;
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else if (a == "--forwarder" && i + 1 < argc) {
            opt.forwarder = argv[++i];
        } else {
            std::cerr << "usage: kavlion_bench [--quick] [--taskset] [--only WORKLOAD] "
                         "[--threads N] [--forwarder PATH]\n"
                         "workloads: bulk, connections, round-trip, udp, memory; churn "
                         "(alone, about 3 minutes), burst (alone, about 70 s)\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (opt.only == "churn") {
        run_churn(opt);
        return 0;
    }
    if (opt.only == "burst") {
        run_burst(opt);
        return 0;
    }
    run_suite(opt, false);
    if (opt.with_taskset) run_suite(opt, true);
    return 0;
}
