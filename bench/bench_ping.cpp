// Round-trip times of 100 echo requests to 127.0.0.1 as the echo layer reports them, beside a plain
// blocking ICMP echo loop on the same kind of socket (datagram if the system allows it, else raw), both
// measured in the same run. The plain loop gives two figures: the kernel's (its receive stamp less the
// send time) and its own (the time recv() returned less the send time).
#include "platform/icmp/DatagramStamps.h"
#include "platform/icmp/EchoCodec.h"
#include "platform/icmp/EchoPinger.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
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
