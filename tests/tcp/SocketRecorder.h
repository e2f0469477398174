#pragma once

#include "platform/socket/AsyncTcpSocket.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/SocketTrust.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlet::test {

// Records an AsyncTcpSocket's reports in order. Trust questions are kept unanswered, for the test to
// answer; accepted sockets are kept alive.
class SocketRecorder : public AsyncTcpSocketDelegate {
public:
    struct Report {
        std::string kind;  // "connect", "accept", "read", "write", "trust", "secure", "disconnect"
        long tag = 0;
        std::string data;
        std::optional<Error> error;
        const AsyncTcpSocket* socket = nullptr;
    };

    void socketDidConnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::string& host,
                          std::uint16_t port) override;
    void socketDidAccept(const std::shared_ptr<AsyncTcpSocket>& socket,
                         std::shared_ptr<AsyncTcpSocket> newSocket) override;
    void socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) override;
    void socketDidWrite(const std::shared_ptr<AsyncTcpSocket>& socket, long tag) override;
    void socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>& socket, const SocketTrust& trust,
                               TrustCompletion completion) override;
    void socketDidSecure(const std::shared_ptr<AsyncTcpSocket>& socket) override;
    void socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::optional<Error>& error) override;

    std::vector<Report> reports() const;
    std::vector<Report> reportsOf(const std::string& kind) const;
    int count(const std::string& kind) const;
    std::string readData() const;
    std::vector<std::shared_ptr<AsyncTcpSocket>> acceptedSockets() const;
    std::optional<SocketTrust> trust() const;
    // Answers the pending trust question (once).
    void answerTrust(bool yes);
    // Drops the pending trust question unanswered.
    void dropTrust();

    bool waitForCount(const std::string& kind, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    std::string connectedHost;
    std::uint16_t connectedPort = 0;
    // Called from inside each read report, after it is recorded.
    std::function<void()> onRead;

private:
    void record(Report report);

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<std::shared_ptr<AsyncTcpSocket>> accepted_;
    std::optional<SocketTrust> trust_;
    TrustCompletion completion_;
};

}  // namespace quenlet::test
