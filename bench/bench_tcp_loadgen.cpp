// A TCP load generator for echo servers on loopback, used by bench/tcp_vs_node.py to drive two servers
// with the same load in one run. Prints one JSON object.
//
//   bench_tcp_loadgen throughput PORT CONNECTIONS BLOCK_BYTES SECONDS
//   bench_tcp_loadgen rtt        PORT CONNECTIONS MESSAGE_BYTES SECONDS
//   bench_tcp_loadgen idle       PORT CONNECTIONS HOLD_SECONDS
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by reference by every connection of one run. All handlers run on the single thread
// calling io.run(), so plain counters are enough. While measuring is false, nothing is added to
// bytes or roundTrips.
struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t roundTrips = 0;
    std::uint64_t failures = 0;
    bool measuring = false;
};

// Writes blocks back to back and reads whatever comes back; counts echoed bytes while measuring.
class ThroughputConnection : public std::enable_shared_from_this<ThroughputConnection> {
public:
    // out_ holds one block of 'q' bytes to send; in_ is a fixed 64 KiB read buffer, whatever the
    // block size.
    ThroughputConnection(asio::io_context& io, std::size_t block, Totals& totals)
        : socket_(io), out_(block, 'q'), in_(1 << 16), totals_(totals) {}
    // Uses shared_from_this, so the object must already be owned by a shared_ptr, as drive's
    // make_shared ensures. A failed connect counts one failure and is not retried.
    void start(const tcp::endpoint& to) {
        socket_.async_connect(to, [self = shared_from_this()](std::error_code ec) {
            if (ec) return void(++self->totals_.failures);
            self->socket_.set_option(tcp::no_delay(true));
            // Writing and reading run as two independent loops, so the writer never waits for the
            // echo; only TCP flow control paces it.
            self->writeMore();
            self->readMore();
        });
    }
    // Closing makes the pending operations finish with an error, which ends both loops and
    // releases the lambdas' references.
    void stop() {
        std::error_code ec;
        socket_.close(ec);
    }

private:
    // A write error ends this loop silently; it is not counted as a failure.
    void writeMore() {
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](std::error_code ec, std::size_t) {
            if (!ec) self->writeMore();
        });
    }
    void readMore() {
        socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (ec) return;
            // Throughput counts echoed bytes as they are read, not bytes written, and only reads
            // that complete inside the window.
            if (self->totals_.measuring) self->totals_.bytes += n;
            self->readMore();
        });
    }
    tcp::socket socket_;
    std::vector<char> out_, in_;
    Totals& totals_;
};

// Sends one message, waits for all of it to come back, repeats.
class RoundTripConnection : public std::enable_shared_from_this<RoundTripConnection> {
public:
    // in_ is exactly one message long, so async_read completes only once the whole message has
    // come back.
    RoundTripConnection(asio::io_context& io, std::size_t size, Totals& totals)
        : socket_(io), out_(size, 'r'), in_(size), totals_(totals) {}
    void start(const tcp::endpoint& to) {
        socket_.async_connect(to, [self = shared_from_this()](std::error_code ec) {
            if (ec) return void(++self->totals_.failures);
            self->socket_.set_option(tcp::no_delay(true));
            self->once();
        });
    }
    void stop() {
        std::error_code ec;
        socket_.close(ec);
    }

private:
    // Each connection has one message in flight at a time, so the rate is roughly connections
    // divided by latency: 10 connections at 100 µs each give about 100000 round trips per second.
    void once() {
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](std::error_code ec, std::size_t) {
            if (ec) return;
            asio::async_read(self->socket_, asio::buffer(self->in_), [self](std::error_code ec, std::size_t) {
                if (ec) return;
                if (self->totals_.measuring) ++self->totals_.roundTrips;
                self->once();
            });
        });
    }
    tcp::socket socket_;
    std::vector<char> out_, in_;
    Totals& totals_;
};

// Connection must offer a constructor taking (io, size, totals), plus start and stop.
template <class Connection>
int drive(unsigned short port, int connections, std::size_t size, double seconds, const char* mode) {
    asio::io_context io;
    Totals totals;
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::shared_ptr<Connection>> all;
    // Every connect is started before any timer; the connects proceed together once io.run()
    // begins.
    for (int i = 0; i < connections; ++i) {
        all.push_back(std::make_shared<Connection>(io, size, totals));
        all.back()->start(to);
    }
    // A short warm-up, then the measured window.
    asio::steady_timer warm(io, std::chrono::milliseconds(500)), done(io);
    Clock::time_point started;
    // The lambdas capture locals by reference, which holds because io.run() blocks inside this
    // frame until io.stop().
    warm.async_wait([&](std::error_code) {
        totals.measuring = true;
        started = Clock::now();
        done.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        done.async_wait([&](std::error_code) {
            totals.measuring = false;
            // The window is measured rather than taken from seconds, since the timer can fire
            // late; both rates divide by it.
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            // Both rates are printed in every mode; the one the mode does not count stays 0.
            std::printf(
                "{\"mode\": \"%s\", \"connections\": %d, \"size\": %zu, \"seconds\": %.3f, "
                "\"bytes_per_second\": %.1f, \"round_trips_per_second\": %.1f, \"failures\": %llu}\n",
                mode, connections, size, elapsed, totals.bytes / elapsed, totals.roundTrips / elapsed,
                static_cast<unsigned long long>(totals.failures));
            for (auto& c : all) c->stop();
            // io.stop makes run() return even though closed operations may still have handlers
            // queued.
            io.stop();
        });
    });
    io.run();
    return 0;
}

// Connects synchronously, one by one; failed sockets are kept too. The result line is flushed
// before the hold, so it can be read while the connections are still open.
int holdIdle(unsigned short port, int connections, double seconds) {
    asio::io_context io;
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    int opened = 0, failed = 0;
    for (int i = 0; i < connections; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        std::error_code ec;
        s->connect(to, ec);
        ec ? ++failed : ++opened;
        sockets.push_back(std::move(s));
    }
    std::printf("{\"mode\": \"idle\", \"opened\": %d, \"failures\": %d}\n", opened, failed);
    std::fflush(stdout);
    asio::steady_timer hold(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    // The timer is the only pending work: nothing is read or written on the held connections.
    hold.async_wait([&](std::error_code) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Five arguments suffice for idle; the other modes are checked for six below.
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s throughput|rtt PORT CONNECTIONS SIZE SECONDS | idle PORT CONNECTIONS SECONDS\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const int connections = std::atoi(argv[3]);
    if (mode == "idle") return holdIdle(port, connections, std::atof(argv[4]));
    // Returns 2 without a usage message.
    if (argc < 6) return 2;
    // Unparsable numbers become 0 under atoi, strtoul and atof.
    const std::size_t size = std::strtoul(argv[4], nullptr, 10);
    const double seconds = std::atof(argv[5]);
    if (mode == "throughput") return drive<ThroughputConnection>(port, connections, size, seconds, "throughput");
    if (mode == "rtt") return drive<RoundTripConnection>(port, connections, size, seconds, "rtt");
    // An unknown mode also returns 2 silently.
    return 2;
}
