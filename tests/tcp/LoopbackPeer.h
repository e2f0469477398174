#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlet::test {

// The bytes of a text, as tests write and expect them.
inline std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The far end of a loopback connection, driven by plain asio on a thread of its own. It listens (TCP or
// TLS) and/or connects out, reads everything each connection receives, and lets a test send, close or
// reset. Every wait is bounded and drives the main queue while it waits.
class LoopbackPeer {
public:
    struct TlsIdentity {
        std::filesystem::path certificateChain;
        std::filesystem::path privateKey;
    };

    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Listens on `address` (port 0: the system picks); answers the port.
    std::uint16_t listen(const std::string& address = "127.0.0.1");
    // Serves TLS on the connections it accepts. With `holdHandshake`, each waits for releaseHandshake().
    std::uint16_t listenTls(const TlsIdentity& identity, const std::string& address = "127.0.0.1",
                            bool holdHandshake = false);
    void releaseHandshake();
    // Stops reading what arrives on connections made from now on, so the sender's writes back up.
    void setReading(bool reading);
    // Starts reading a connection made while reading was off.
    void startReading(std::size_t index);

    // Connects out (blocking); answers the connection's index, or -1 when refused.
    int connect(const asio::ip::tcp::endpoint& to);

    std::size_t connectionCount() const;
    bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForBytes(std::size_t index, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool waitForEnd(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::string received(std::size_t index) const;
    // How the connection ended: empty while open, "eof" for an orderly end, else the error's message.
    std::string ending(std::size_t index) const;
    bool handshakeDone(std::size_t index) const;
    // The name the client sent as SNI; empty when it sent none.
    std::string serverName(std::size_t index) const;
    asio::ip::tcp::endpoint remoteEndpoint(std::size_t index) const;
    asio::ip::tcp::endpoint localEndpoint(std::size_t index) const;

    void send(std::size_t index, std::string bytes);
    // An orderly close (TLS: close_notify, then the TCP close).
    void close(std::size_t index);
    // Closes the TCP connection without a close_notify, even over TLS.
    void closeTransport(std::size_t index);
    // An abortive close: the other end sees a reset.
    void reset(std::size_t index);

private:
    struct Connection;

    void acceptNext();
    void start(const std::shared_ptr<Connection>& connection);
    void readNext(const std::shared_ptr<Connection>& connection);
    void writeNext(const std::shared_ptr<Connection>& connection);
    void finish(const std::shared_ptr<Connection>& connection, const std::string& how);
    std::shared_ptr<Connection> at(std::size_t index) const;
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void runOnPeer(std::function<void()> task);

    asio::io_context context_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<asio::ssl::context> tls_;
    bool holdHandshake_ = false;
    bool reading_ = true;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;

    std::thread thread_;
};

}  // namespace quenlet::test
