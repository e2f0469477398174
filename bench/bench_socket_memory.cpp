// Writes 1,000,000 small blocks on one loopback connection, the way TcpSocketClient does, with reading on,
// and prints the process's resident memory before and after. The peer only discards, so nothing is read.
//
//   bench_socket_memory [blocks]     (default 1000000)

#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/SocketTrust.h"
#include "tcp/SocketClientDelegate.h"
#include "tcp/TcpSocketClient.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace quenlet;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Writes are issued in batches of this many, and each batch is waited on until every write has
// been reported. The first batch also fixes the baseline that later growth is measured against.
constexpr long kBatch = 10'000;

// Returns the VmRSS figure in KiB, skipping the 6-character "VmRSS:" prefix; strtol skips the
// padding spaces. Returns -1 when no such line is found, which leaves `before` unset, so the next
// batch tries again to take the baseline.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A loopback peer that accepts one connection and discards what it reads.
class Sink {
public:
    // Port 0 lets the system pick a free port, which port() reports. The accept is queued before
    // the thread starts so that run() has pending work and does not return at once.
    Sink() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), socket_(context_) {
        acceptor_.async_accept(socket_, [this](const std::error_code& ec) {
            if (!ec) readNext();
        });
        thread_ = std::thread([this] { context_.run(); });
    }
    // Stopping the context makes run() return even while a read is pending, so the join cannot
    // hang on the open connection.
    ~Sink() {
        context_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Each completed read re-arms the next one into the same buffer. An error, such as the client
    // disconnecting, ends the chain.
    void readNext() {
        socket_.async_read_some(asio::buffer(buffer_), [this](const std::error_code& ec, std::size_t) {
            if (!ec) readNext();
        });
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    tcp::socket socket_;
    std::array<char, 64 * 1024> buffer_{};
    std::thread thread_;
};

// Counts write completions. The fields are atomic because they are polled from the predicates
// passed to Queue::runMainUntil.
class Counter : public AsyncTcpSocketDelegate {
public:
    std::atomic<long> written{0};
    std::atomic<bool> connected{false};

    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>&, const std::string&, std::uint16_t) override {
        connected = true;
    }
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>&, std::shared_ptr<AsyncTcpSocket>) override {}
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>&, std::vector<std::uint8_t>) override {}
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>&, long) override { ++written; }
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>&, const SocketTrust&, TrustCompletion) override {}
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>&) override {}
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>&, const std::optional<Error>&) override {}
};

class QuietModule : public SocketClientDelegate {
public:
    std::atomic<bool> connected{false};
    void onConnect(const std::shared_ptr<TcpSocketClient>&) override { connected = true; }
    void onConnection(const std::shared_ptr<TcpSocketClient>&, double) override {}
    void onData(double, std::vector<std::uint8_t>) override {}
    void onClose(double, const std::optional<Error>&) override {}
    void onError(const std::shared_ptr<TcpSocketClient>&, const Error&) override {}
    double getNextId() override { return 5000; }
};

// Pads the label to 28 columns so the RSS figures line up across runs.
void printState(const char* when, long rssKiB) { std::printf("%-28s RSS %7ld KiB\n", when, rssKiB); }

// The socket layer alone, reading on the whole time.
int layerRun(long blocks) {
    Sink sink;
    auto counter = std::make_shared<Counter>();
    auto socket = AsyncTcpSocket::create(counter);
    if (const Status started = socket->connect("127.0.0.1", sink.port(), std::nullopt); !started.ok()) {
        std::fprintf(stderr, "connect failed: %s\n", started.toString().c_str());
        return 1;
    }
    // connect() only starts the connection; the run waits up to 5 s for socketDidConnect, and
    // gives up with 1 otherwise.
    if (!Queue::runMainUntil([&] { return counter->connected.load(); }, 5s)) return 1;

    const std::vector<std::uint8_t> block = {'p', 'i', 'n', 'g'};
    socket->setReading(true);
    long sent = 0;
    long before = -1;
    const auto start = std::chrono::steady_clock::now();
    while (sent < blocks) {
        // The last batch may be short: with 25,000 blocks the batches are 10,000, 10,000 and
        // 5,000.
        const long batch = std::min(kBatch, blocks - sent);
        for (long i = 0; i < batch; ++i, ++sent) {
            // Every write raises socketDidWrite once, so after a batch `written` must equal `sent`
            // exactly.
            socket->write(block, sent);
        }
        if (!Queue::runMainUntil([&] { return counter->written.load() == sent; }, 30s)) {
            std::fprintf(stderr, "writes stalled at %ld of %ld\n", counter->written.load(), sent);
            return 1;
        }
        if (before < 0) {  // after the first batch: buffers and pools have their working size
            before = residentKiB();
            printState("socket layer, after 10k:", before);
        } else if (sent == blocks / 10) {
            printState("socket layer, after a tenth:", residentKiB());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = residentKiB();
    printState("socket layer, at the end:", after);
    // Growth is counted from after the first batch, so start-up allocations of buffers and pools
    // are left out.
    std::printf("  %ld writes in %.2f s; RSS grew %ld KiB\n", blocks, seconds, after - before);
    socket->disconnect();
    return 0;
}

// The whole client: writeData with a callback per block, the way the module writes.
int clientRun(long blocks) {
    Sink sink;
    auto module = std::make_shared<QuietModule>();
    auto client = TcpSocketClient::socketClientWithId(12, module);
    Error error;
    if (!client->connect("127.0.0.1", sink.port(), std::nullopt, &error)) return 1;
    if (!Queue::runMainUntil([&] { return module->connected.load(); }, 5s)) return 1;

    std::atomic<long> answered{0};
    long sent = 0;
    long before = -1;
    while (sent < blocks) {
        const long batch = std::min(kBatch, blocks - sent);
        for (long i = 0; i < batch; ++i, ++sent) {
            // Each call hands over a fresh 4-byte vector and a callback that counts its answer.
            // Completion is judged by `answered` reaching `sent`, not by socket write reports.
            client->writeData(std::vector<std::uint8_t>{'p', 'i', 'n', 'g'},
                              Callback([&answered](Value) { ++answered; }));
        }
        // A stall here returns 1 without a message, unlike the layer run.
        if (!Queue::runMainUntil([&] { return answered.load() == sent; }, 30s)) return 1;
        if (before < 0) {
            before = residentKiB();
            std::printf("%-28s RSS %7ld KiB\n", "client, after 10k:", before);
        } else if (sent == blocks / 10) {
            std::printf("%-28s RSS %7ld KiB\n", "client, after a tenth:", residentKiB());
        }
    }
    const long after = residentKiB();
    std::printf("%-28s RSS %7ld KiB (grew %ld KiB); callbacks answered %ld\n", "client, at the end:", after,
                after - before, answered.load());
    client->destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // strtol gives 0 for a non-numeric argument, and then neither run writes a block.
    const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
    std::printf("%ld blocks of 4 bytes on one loopback connection\n", blocks);
    // The layer run goes first, and a failure skips the client run. Both runs share one process,
    // so the client figures start from the heap the layer run left behind.
    if (const int rc = layerRun(blocks)) return rc;
    return clientRun(blocks);
}
