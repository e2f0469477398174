// Round-trip times of 100 echo requests to 127.0.0.1 as the echo layer reports them, beside a plain
// blocking ICMP echo loop on the same kind of socket (datagram if the system allows it, else raw), both
// measured in the same run. The plain loop gives two figures: the kernel's (its receive stamp less the
// send time) and its own (the time recv() returned less the send time).
//
// A burst: 5,000 pingers of 127.0.0.1 at once, as many ping runs would make them (1 s time-out, 0.9 s
// period, 5 s window), once on raw sockets and once on datagram ones, each in a child process in a network
// namespace of its own (when the process may make one) so that the kernel setting that picks the socket kind
// and the ICMP traffic seen are the burst's own. Figures: how many pingers got a reply within the window, the
// resident memory each pinger added at the peak, and what stays resident once all are stopped and released,
// all against the resident size measured just before the burst, after a single pinger has warmed up the pool.
#include "platform/icmp/DatagramStamps.h"
#include "platform/icmp/EchoCodec.h"
#include "platform/icmp/EchoPinger.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace quenlet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPings = 100;
// Both send one request every 2 ms (a reply on loopback takes far less), so both start from equally idle
// threads and caches.
constexpr auto kPeriod = std::chrono::milliseconds(2);

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

class ReplyCollector : public EchoPingerDelegate {
public:
    void didReceiveReply(EchoPinger&, const EchoSummary& summary) override {
        std::lock_guard lock(mutex_);
        if (summary.roundTrip)
            microseconds_.push_back(std::chrono::duration<double, std::micro>(*summary.roundTrip).count());
        changed_.notify_all();
    }
    void didTimeout(EchoPinger&, const EchoSummary&) override {
        std::lock_guard lock(mutex_);
        ++lost_;
        changed_.notify_all();
    }
    void didFailToSendPing(EchoPinger&, const EchoSummary&, const Error&) override {
        std::lock_guard lock(mutex_);
        ++lost_;
        changed_.notify_all();
    }
    std::vector<double> waitForAll(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return static_cast<int>(microseconds_.size()) + lost_ >= kPings; });
        return microseconds_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> microseconds_;
    int lost_ = 0;
};

// The layer: 100 replies collected.
std::vector<double> layerRoundTrips() {
    auto collector = std::make_shared<ReplyCollector>();
    auto pinger = EchoPinger::create();
    pinger->setHost("127.0.0.1");
    pinger->setDelegate(collector);
    pinger->setTimeout(1.0);
    pinger->setPingPeriod(std::chrono::duration<double>(kPeriod).count());
    std::mutex mutex;
    std::condition_variable ready;
    int setupState = 0;  // 0 waiting, 1 ok, 2 failed
    pinger->setup([&](const Status& status) {
        std::lock_guard lock(mutex);
        setupState = status.ok() ? 1 : 2;
        ready.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, std::chrono::seconds(5), [&] { return setupState != 0; });
    }
    if (setupState != 1) return {};
    pinger->startPinging();
    auto samples = collector->waitForAll(std::chrono::seconds(5));
    pinger->stop();
    samples.resize(std::min<std::size_t>(samples.size(), kPings));
    return samples;
}

struct PlainFigures {
    bool raw = false;
    std::vector<double> kernel;  // the receive stamp less the send time
    std::vector<double> loop;    // recv() returned less the send time
};

// The plain loop: send, block until the matching reply, sleep until the next request is due.
PlainFigures plainRoundTrips() {
    PlainFigures figures;
    bool& raw = figures.raw;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = fd < 0;
    if (raw) fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return figures;
    DatagramStamps::enable(fd);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid() ^ 0x5a5a);

    auto due = Clock::now();
    for (std::uint16_t sequence = 0; sequence < kPings; ++sequence, due += kPeriod) {
        std::this_thread::sleep_until(due);
        const auto packet = EchoCodec::request(EchoCodec::Family::V4, identifier, sequence);
        const auto sentAtWallClock = DatagramStamps::wallClockNow();
        const auto sentAt = Clock::now();
        if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
            break;
        const auto deadline = sentAt + std::chrono::seconds(1);
        for (;;) {
            pollfd waiting{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
            std::array<std::uint8_t, 1500> buffer;
            const auto received = DatagramStamps::receive(fd, buffer, 0);
            const auto returnedAt = Clock::now();
            if (received.length < 0) continue;
            const auto reply = EchoCodec::parseReply({buffer.data(), static_cast<std::size_t>(received.length)},
                                                     EchoCodec::Family::V4, raw);
            if (!reply || (raw && reply->identifier != identifier) || reply->sequence != sequence) continue;
            figures.loop.push_back(std::chrono::duration<double, std::micro>(returnedAt - sentAt).count());
            if (received.stamp)
                figures.kernel.push_back(
                    std::chrono::duration<double, std::micro>(*received.stamp - sentAtWallClock).count());
            break;
        }
    }
    ::close(fd);
    return figures;
}

// --- The burst ---

constexpr int kBurst = 5000;
constexpr auto kWindow = std::chrono::seconds(5);

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// A network namespace with only loopback, up, where datagram ICMP sockets are allowed or not. False when the
// process may not make one: the burst then runs in the system's own namespace, on whatever it allows.
bool enterNamespace(bool datagramAllowed) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << (datagramAllowed ? "0 2147483647" : "1 0");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

class BurstCollector : public EchoPingerDelegate {
public:
    explicit BurstCollector(int pingers) : pingers_(pingers) {}

    void didReceiveReply(EchoPinger& pinger, const EchoSummary&) override {
        std::lock_guard lock(mutex_);
        answered_.insert(&pinger);
        changed_.notify_all();
    }
    void markStarted() {
        std::lock_guard lock(mutex_);
        ++started_;
        changed_.notify_all();
    }
    void markFailed() {
        std::lock_guard lock(mutex_);
        ++failed_;
        changed_.notify_all();
    }
    // Waits until every set-up has answered, then until every pinger is answered or the window after the
    // last start has passed; samples the resident size meanwhile.
    void wait(long& residentKiB) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ + failed_ >= pingers_; });
        const auto end = Clock::now() + kWindow;
        while (static_cast<int>(answered_.size()) < started_ && Clock::now() < end) {
            changed_.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            residentKiB = std::max(residentKiB, statusKiB("VmRSS"));
            lock.lock();
        }
        residentKiB = std::max(residentKiB, statusKiB("VmRSS"));
    }
    int startedCount() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int answered() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(answered_.size());
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<const EchoPinger*> answered_;
    const int pingers_;
    int started_ = 0;
    int failed_ = 0;
};

struct BurstFigures {
    int ran = 0;         // 1 when the burst ran at all
    int ownNamespace = 0;
    int raw = 0;         // the socket kind the system allowed
    int started = 0;
    int answered = 0;
    long beforeKiB = 0;  // resident before the burst
    long peakKiB = 0;    // the process's peak resident size
    long afterKiB = 0;   // resident once every pinger is stopped and released and the pool has idled
};

BurstFigures runBurst(int count) {
    BurstFigures figures;
    figures.beforeKiB = statusKiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from the present size
    auto collector = std::make_shared<BurstCollector>(count);
    {
        std::vector<std::shared_ptr<EchoPinger>> pingers;
        pingers.reserve(count);
        for (int i = 0; i < count; ++i) {
            auto pinger = EchoPinger::create();
            pinger->setHost("127.0.0.1");
            pinger->setDelegate(collector);
            pinger->setTimeout(1.0);
            pinger->setPingPeriod(0.9);
            pinger->setup([collector, raw = pinger.get()](const Status& status) {
                if (!status.ok()) {
                    collector->markFailed();
                    return;
                }
                raw->startPinging();
                collector->markStarted();
            });
            pingers.push_back(std::move(pinger));
        }
        long resident = 0;
        collector->wait(resident);
        std::vector<std::weak_ptr<EchoPinger>> released(pingers.begin(), pingers.end());
        for (auto& pinger : pingers) pinger->stop();
        pingers.clear();
        for (int i = 0; i < 1000; ++i) {
            if (std::all_of(released.begin(), released.end(), [](const auto& w) { return w.expired(); })) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    figures.started = collector->startedCount();
    figures.answered = collector->answered();
    figures.peakKiB = statusKiB("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pool idles
    figures.afterKiB = statusKiB("VmRSS");
    figures.ran = 1;
    return figures;
}

BurstFigures warmBurst(bool datagram) {
    const bool ownNamespace = enterNamespace(datagram);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (probe >= 0) ::close(probe);
    // One pinger first, so that the worker pool and the code it runs are resident before the burst is measured.
    runBurst(1);
    auto figures = runBurst(kBurst);
    figures.ownNamespace = ownNamespace;
    figures.raw = probe < 0;
    return figures;
}

// In a child process: a namespace is entered before any thread starts, and each burst starts from a fresh
// pool and heap. It runs before the round trips, which start the pool in this process.
BurstFigures burstInChild(bool datagram) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const auto figures = warmBurst(datagram);
        [[maybe_unused]] const auto written = ::write(fds[1], &figures, sizeof figures);
        std::_Exit(0);
    }
    ::close(fds[1]);
    BurstFigures figures;
    if (child < 0 || ::read(fds[0], &figures, sizeof figures) != sizeof figures) figures = {};
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return figures;
}

void BM_PingBurst(benchmark::State& state) {
    const bool datagram = state.range(0) != 0;
    BurstFigures figures;
    for (auto _ : state) figures = burstInChild(datagram);
    if (!figures.ran || figures.started == 0) {
        state.SkipWithError("no ICMP socket could be opened");
        return;
    }
    const double perPing = figures.started ? (figures.peakKiB - figures.beforeKiB) * 1024.0 / figures.started : 0;
    state.counters["started"] = figures.started;
    state.counters["answered"] = figures.answered;
    state.counters["peak_bytes_per_ping"] = perPing;
    state.counters["peak_MiB"] = (figures.peakKiB - figures.beforeKiB) / 1024.0;
    state.counters["after_MiB"] = (figures.afterKiB - figures.beforeKiB) / 1024.0;
    const char* kind = figures.raw ? "raw sockets" : "datagram sockets";
    state.SetLabel(std::string(kind) + (figures.ownNamespace ? "" : ", system namespace"));
    std::printf(
        "burst of %d pings of 127.0.0.1, %s%s: %d answered of %d started; over the %.1f MiB resident before: "
        "peak +%.1f MiB (%.0f bytes per ping), +%.1f MiB once released\n",
        kBurst, kind, figures.ownNamespace ? "" : " (system namespace)", figures.answered, figures.started,
        figures.beforeKiB / 1024.0, (figures.peakKiB - figures.beforeKiB) / 1024.0, perPing,
        (figures.afterKiB - figures.beforeKiB) / 1024.0);
}
BENCHMARK(BM_PingBurst)->Arg(0)->Arg(1)->ArgName("datagram")->Iterations(1)->Unit(benchmark::kSecond);

// --- Round trips ---

void BM_PingRoundTrip(benchmark::State& state) {
    double layer = 0, kernel = 0, loop = 0;
    bool raw = false;
    for (auto _ : state) {
        const auto plain = plainRoundTrips();
        const auto layerSamples = layerRoundTrips();
        if (plain.kernel.size() < kPings || plain.loop.size() < kPings || layerSamples.size() < kPings) {
            state.SkipWithError("no ICMP socket, or loopback did not answer every request");
            return;
        }
        raw = plain.raw;
        kernel = median(plain.kernel);
        loop = median(plain.loop);
        layer = median(layerSamples);
    }
    const double overKernel = kernel > 0 ? layer / kernel : 0;
    const double overLoop = loop > 0 ? layer / loop : 0;
    state.counters["layer_us"] = layer;
    state.counters["kernel_us"] = kernel;
    state.counters["plain_loop_us"] = loop;
    state.counters["layer_over_kernel"] = overKernel;
    state.counters["layer_over_plain_loop"] = overLoop;
    state.SetLabel(raw ? "raw socket" : "datagram socket");
    std::printf(
        "ping 127.0.0.1 x%d, %s, medians: layer %.1f us, kernel %.1f us, plain loop %.1f us; "
        "layer/kernel %.2f, layer/plain loop %.2f\n",
        kPings, raw ? "raw socket" : "datagram socket", layer, kernel, loop, overKernel, overLoop);
}
BENCHMARK(BM_PingRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
