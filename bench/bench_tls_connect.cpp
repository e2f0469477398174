// CPU per TLS connect with the system's full trust bundle against a store of one certificate, in one run.
// Loading the store once and sharing it makes the two nearly equal; the ratio is printed, not asserted.
// A loopback TLS server in this process answers every handshake (its share is the same in both).
//
//   bench_tls_connect [connects per store, default 40]

#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/SocketTrust.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace quenlet;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Counts secured and failed connections; trusts what the store verifies.
class Counter : public AsyncTcpSocketDelegate {
public:
    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>&, const std::string&, std::uint16_t) override {}
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>&, std::shared_ptr<AsyncTcpSocket>) override {}
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>&, std::vector<std::uint8_t>) override {}
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>&, long) override {}
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>&, const SocketTrust& trust,
                               TrustCompletion completion) override {
        completion(trust.evaluate());
    }
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>&) override { ++secured; }
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>&, const std::optional<Error>&) override { ++ended; }
    std::atomic<int> secured{0}, ended{0};
};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Connects `count` times one after another; answers CPU seconds per connect.
double cpuPerConnect(std::uint16_t port, int count) {
    const double start = cpuSeconds();
    for (int i = 0; i < count; ++i) {
        auto counter = std::make_shared<Counter>();
        auto socket = AsyncTcpSocket::create(counter);
        (void)socket->connect("127.0.0.1", port, std::nullopt);
        socket->startTLS(TlsSettings{.manualTrustEvaluation = true});
        if (!Queue::runMainUntil([&] { return counter->secured > 0 || counter->ended > 0; }, 10s) ||
            counter->secured == 0) {
            std::fprintf(stderr, "a handshake failed\n");
            std::exit(1);
        }
        socket->disconnect();
    }
    return (cpuSeconds() - start) / count;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::string system = "/etc/ssl/certs/ca-certificates.crt";
    if (!std::filesystem::exists(system)) {
        std::printf("no system bundle at %s (package ca-certificates); nothing to compare\n", system.c_str());
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("quenlet-bench-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    run("cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>/dev/null"
        " && cat " +
        system + " ca.pem > full.pem && mkdir -p empty");

    // The server: handshakes each connection, then lets it go.
    asio::io_context serverContext;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(d + "/server.pem");
    tls.use_private_key_file(d + "/server.key", asio::ssl::context::pem);
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::atomic<bool> stopping{false};
    std::thread server([&] {
        for (;;) {
            tcp::socket peer(serverContext);
            std::error_code ec;
            acceptor.accept(peer, ec);
            if (ec || stopping) return;
            asio::ssl::stream<tcp::socket> stream(std::move(peer), tls);
            stream.handshake(asio::ssl::stream_base::server, ec);
            char byte;
            stream.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
        }
    });

    ::setenv("SSL_CERT_DIR", (d + "/empty").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
    cpuPerConnect(port, 3);  // warm up
    const double one = cpuPerConnect(port, count);
    ::setenv("SSL_CERT_FILE", (d + "/full.pem").c_str(), 1);
    const double full = cpuPerConnect(port, count);

    std::printf(
        "CPU per TLS connect (client and server, %d connects each): one certificate %.2f ms, "
        "system bundle %.2f ms, ratio %.2f\n",
        count, one * 1e3, full * 1e3, full / one);
    // Closing the acceptor from here would not wake the thread blocked in accept(): one last connection does.
    stopping = true;
    {
        tcp::socket wake(serverContext);
        std::error_code ignored;
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ignored);
        server.join();
    }
    std::error_code ignored;
    acceptor.close(ignored);
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
