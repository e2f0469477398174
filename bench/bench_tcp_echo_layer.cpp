// The socket layer alone as an echo server: every block read goes straight back out through AsyncTcpSocket,
// with no script, no bridge and no Base64. bench/tcp_vs_node.py runs it beside the script echo and the
// machine's floor, so that the gap between those two splits into what the socket layer costs and what the
// script call per message costs.
//
//   bench_tcp_echo_layer [SECONDS]
//
// Prints "LISTENING <port>" once it listens on 127.0.0.1; runs until killed, or for SECONDS when given.
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

using namespace quenlet;

namespace {

class EchoLayer : public AsyncTcpSocketDelegate {
public:
    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>&, const std::string&, std::uint16_t) override {}
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>&, std::shared_ptr<AsyncTcpSocket> newSocket) override {
        newSocket->setReading(true);
        connections_.insert(std::move(newSocket));
    }
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override {
        socket->write(std::move(data), 0);
    }
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>&, long) override {}
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>&, const SocketTrust&, TrustCompletion) override {}
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>&) override {}
    // The socket is released once its peer has gone, as the script host releases its clients.
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::optional<Error>&) override {
        connections_.erase(socket);
    }

private:
    std::set<std::shared_ptr<AsyncTcpSocket>> connections_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto echo = std::make_shared<EchoLayer>();
    const auto listener = AsyncTcpSocket::create(echo);
    if (const Status listening = listener->accept("127.0.0.1", 0); !listening.ok()) {
        std::fprintf(stderr, "bench_tcp_echo_layer: cannot listen: %s\n", listening.error().description.c_str());
        return 1;
    }
    std::printf("LISTENING %u\n", static_cast<unsigned>(listener->localPort()));
    std::fflush(stdout);
    if (argc > 1)
        Queue::runMainFor(std::chrono::milliseconds(static_cast<long>(std::atof(argv[1]) * 1000)));
    else
        Queue::mainContext().run();
    listener->disconnect();
    return 0;
}
