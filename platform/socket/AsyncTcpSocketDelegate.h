#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class AsyncTcpSocket;
class SocketTrust;

// The receiver of an AsyncTcpSocket's reports. Every report arrives on the main loop and names the reporting
// socket. The socket holds its receiver weakly: a report that finds it gone is dropped.
class AsyncTcpSocketDelegate {
public:
    // Answers a trust question: true resumes the handshake, false ends the connection with the TLS error
    // for a bad certificate. Callable once, from any thread; one dropped without an answer counts as false.
    using TrustCompletion = std::function<void(bool trusted)>;

    virtual ~AsyncTcpSocketDelegate() = default;

    // The TCP connection is up (with TLS requested, before the handshake ends).
    virtual void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::string& host,
                                  std::uint16_t port) = 0;
    // A listening socket accepted a connection. The new socket reports to the same receiver until its owner
    // names another; it reads nothing until its reading is turned on.
    virtual void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>& socket,
                                 std::shared_ptr<AsyncTcpSocket> newSocket) = 0;
    // A block read while reading is on: the bytes that had arrived (at least one). The next block is read
    // once this returns.
    virtual void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) = 0;
    // A write went out whole.
    virtual void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>& socket, long tag) = 0;
    // With manual trust evaluation: the server's chain has arrived and the handshake waits for the answer.
    virtual void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>& socket, const SocketTrust& trust,
                                       TrustCompletion completion) = 0;
    // The TLS handshake completed.
    virtual void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>& socket) = 0;
    // The socket closed: none for a close it was asked for, AsyncTcpSocketError::ClosedByPeer when the peer
    // ended its stream, else the error that broke the connection. Comes once for a started socket.
    virtual void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>& socket,
                                     const std::optional<Error>& error) = 0;
};

}  // namespace quenlet
