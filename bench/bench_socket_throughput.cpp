// Echo throughput on loopback: a client sends blocks, a server echoes them back, the client counts what
// returns. Once with two AsyncTcpSockets used as TcpSocketClient uses them (reports on the main queue,
// driven by the benchmark thread; one more read per write and per block read), once with plain asio
// sockets on the same worker pool. Prints the ratio of the two per block size, in two passes (below).
//
//   bench_socket_throughput [Google Benchmark flags]

#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/SocketTrust.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace quenlet;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

constexpr std::size_t kBytesPerIteration = 16 * 1024 * 1024;

// --- Plain asio -------------------------------------------------------------------------------------

class PlainEchoSession : public std::enable_shared_from_this<PlainEchoSession> {
public:
    explicit PlainEchoSession(tcp::socket socket) : socket_(std::move(socket)) {}
    void start() { readNext(); }

private:
    void readNext() {
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                    if (ec) return;
                                    asio::async_write(self->socket_, asio::buffer(self->buffer_.data(), n),
                                                      [self](const std::error_code& ec, std::size_t) {
                                                          if (!ec) self->readNext();
                                                      });
                                });
    }

    tcp::socket socket_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

class PlainEcho {
public:
    PlainEcho()
        : acceptor_(asio::make_strand(Queue::pool()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          client_(asio::make_strand(Queue::pool())) {
        acceptor_.async_accept(asio::make_strand(Queue::pool()), [](const std::error_code& ec, tcp::socket peer) {
            if (!ec) std::make_shared<PlainEchoSession>(std::move(peer))->start();
        });
        client_.connect(acceptor_.local_endpoint());
    }
    ~PlainEcho() {
        std::promise<void> closed;
        asio::post(client_.get_executor(), [&] {
            std::error_code ignored;
            client_.close(ignored);
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    }

    // Sends `total` bytes in blocks of `size` (a new buffer per block, as a caller of the socket layer
    // would hand over) and waits until they have all come back.
    void run(std::size_t total, std::size_t size, const std::vector<char>& pattern) {
        std::promise<void> done;
        asio::post(client_.get_executor(), [&] {
            remaining_ = total;
            received_ = 0;
            total_ = total;
            size_ = size;
            pattern_ = &pattern;
            finished_ = &done;
            writeNext();
            readNext();
        });
        done.get_future().wait();
    }

private:
    void writeNext() {
        if (remaining_ == 0) return;
        const std::size_t n = std::min(size_, remaining_);
        remaining_ -= n;
        auto block = std::make_shared<std::vector<char>>(pattern_->begin(), pattern_->begin() + static_cast<long>(n));
        asio::async_write(client_, asio::buffer(*block), [this, block](const std::error_code& ec, std::size_t) {
            if (!ec) writeNext();
        });
    }
    void readNext() {
        client_.async_read_some(asio::buffer(in_), [this](const std::error_code& ec, std::size_t n) {
            if (ec) return;
            received_ += n;
            if (received_ >= total_) return finished_->set_value();
            readNext();
        });
    }

    tcp::acceptor acceptor_;
    tcp::socket client_;
    std::vector<char> in_ = std::vector<char>(64 * 1024);
    std::size_t remaining_ = 0, received_ = 0, total_ = 0, size_ = 0;
    const std::vector<char>* pattern_ = nullptr;
    std::promise<void>* finished_ = nullptr;
};

// --- AsyncTcpSocket ---------------------------------------------------------------------------------

class Receiver : public AsyncTcpSocketDelegate {
public:
    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>&, const std::string&, std::uint16_t) override {
        connected = true;
    }
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>&, std::shared_ptr<AsyncTcpSocket> newSocket) override {
        echo = newSocket;
        echo->setReading(true);
    }
    // The echo writes back every block it reads; the client counts what comes back.
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override {
        if (socket == echo) {
            socket->write(std::move(data), 0);
        } else {
            received += data.size();
        }
    }
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>&, long) override {}
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>&, const SocketTrust&, TrustCompletion) override {}
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>&) override {}
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>&, const std::optional<Error>&) override {}

    bool connected = false;
    std::size_t received = 0;
    std::shared_ptr<AsyncTcpSocket> echo;
};

class LayerEcho {
public:
    LayerEcho() {
        listener_ = AsyncTcpSocket::create(receiver_);
        (void)listener_->accept("127.0.0.1", 0);
        client_ = AsyncTcpSocket::create(receiver_);
        (void)client_->connect("127.0.0.1", listener_->localPort(), std::nullopt);
        Queue::runMainUntil([&] { return receiver_->connected && receiver_->echo; }, 5s);
        client_->setReading(true);
    }
    ~LayerEcho() {
        client_->disconnect();
        if (receiver_->echo) receiver_->echo->disconnect();
        listener_->disconnect();
        Queue::runMainFor(10ms);
    }

    void run(std::size_t total, std::size_t size, const std::vector<char>& pattern) {
        const std::size_t target = receiver_->received + total;
        for (std::size_t sent = 0; sent < total; sent += size) {
            const std::size_t n = std::min(size, total - sent);
            client_->write(std::vector<std::uint8_t>(pattern.begin(), pattern.begin() + static_cast<long>(n)), 0);
        }
        Queue::runMainUntil([&] { return receiver_->received >= target; }, 60s);
    }

private:
    std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
    std::shared_ptr<AsyncTcpSocket> listener_, client_;
};

template <class Echo>
void echoThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<char> pattern(size, 'e');
    Echo echo;
    for (auto _ : state) echo.run(kBytesPerIteration, size, pattern);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}

void BM_PlainAsioEcho(benchmark::State& state) { echoThroughput<PlainEcho>(state); }
void BM_AsyncTcpSocketEcho(benchmark::State& state) { echoThroughput<LayerEcho>(state); }

BENCHMARK(BM_PlainAsioEcho)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AsyncTcpSocketEcho)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(1.0);

// Keeps each run's throughput so the ratio can be printed once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A reporter of one's own is not told of --benchmark_color: colours only on a terminal, never into a log.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) rates[run.benchmark_name()] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

void printRatios(const char* pass, const std::map<std::string, double>& rates) {
    for (const char* size : {"4096", "65536"}) {
        const auto plain = rates.find(std::string("BM_PlainAsioEcho/") + size + "/min_time:1.000/real_time");
        const auto layer = rates.find(std::string("BM_AsyncTcpSocketEcho/") + size + "/min_time:1.000/real_time");
        if (plain == rates.end() || layer == rates.end() || plain->second <= 0) continue;
        std::printf("%s, echo %6s-byte blocks: AsyncTcpSocket %.0f MiB/s, plain asio %.0f MiB/s, ratio %.2f\n", pass,
                    size, layer->second / (1 << 20), plain->second / (1 << 20), layer->second / plain->second);
    }
}

}  // namespace

// Two passes, each timing both echoes: with glibc's default heap trimming, then with trimming off. Every
// block the socket layer hands over is a buffer of its own; where returning freed pages to the system and
// faulting them back is costly, trimming decides much of the result.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter defaults;
    benchmark::RunSpecifiedBenchmarks(&defaults);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    RatioReporter untrimmed;
    benchmark::RunSpecifiedBenchmarks(&untrimmed);
    printRatios("glibc heap trimming on ", defaults.rates);
    printRatios("glibc heap trimming off", untrimmed.rates);
    benchmark::Shutdown();
    return 0;
}
