/*
 * Implements an AsyncTcpSocketDelegate that records each callback as a Report under a mutex, in
 * call order. Each Report carries the calling socket's raw pointer. Accepted sockets are held as
 * shared pointers so they outlive the callback. A trust question's completion is held until the
 * test calls answerTrust or dropTrust. Waits go through Queue::runMainUntil, which drives the main
 * queue while re-checking the count.
 */
#include "SocketRecorder.h"

#include "platform/foundation/Queue.h"

namespace quenlet::test {

void SocketRecorder::record(Report report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
}

void SocketRecorder::socketDidConnect(const std::shared_ptr<AsyncTcpSocket>& socket, const std::string& host,
                                      std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        // Host and port are stored before the report, so a test that has seen "connect" finds them
        // set.
        connectedHost = host;
        connectedPort = port;
    }
    // The raw pointer only tells reports of different sockets apart; it does not keep the socket
    // alive.
    record(Report{"connect", 0, {}, {}, socket.get()});
}

void SocketRecorder::socketDidAccept(const std::shared_ptr<AsyncTcpSocket>& socket,
                                     std::shared_ptr<AsyncTcpSocket> newSocket) {
    {
        std::lock_guard lock(mutex_);
        // The report names the listening socket; the new socket is reachable only through
        // acceptedSockets().
        accepted_.push_back(newSocket);
    }
    record(Report{"accept", 0, {}, {}, socket.get()});
}

void SocketRecorder::socketDidRead(const std::shared_ptr<AsyncTcpSocket>& socket, std::vector<std::uint8_t> data) {
    record(Report{"read", 0, std::string(data.begin(), data.end()), {}, socket.get()});
    // The hook runs after record() has released the lock, so it may call reports() or count()
    // without locking mutex_ twice.
    if (onRead) onRead();
}

void SocketRecorder::socketDidWrite(const std::shared_ptr<AsyncTcpSocket>& socket, long tag) {
    record(Report{"write", tag, {}, {}, socket.get()});
}

void SocketRecorder::socketDidReceiveTrust(const std::shared_ptr<AsyncTcpSocket>& socket, const SocketTrust& trust,
                                           TrustCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        // A later trust question overwrites both the trust and the pending completion.
        trust_ = trust;
        completion_ = std::move(completion);
    }
    record(Report{"trust", 0, {}, {}, socket.get()});
}

void SocketRecorder::socketDidSecure(const std::shared_ptr<AsyncTcpSocket>& socket) {
    record(Report{"secure", 0, {}, {}, socket.get()});
}

void SocketRecorder::socketDidDisconnect(const std::shared_ptr<AsyncTcpSocket>& socket,
                                         const std::optional<Error>& error) {
    record(Report{"disconnect", 0, {}, error, socket.get()});
}

std::vector<SocketRecorder::Report> SocketRecorder::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<SocketRecorder::Report> SocketRecorder::reportsOf(const std::string& kind) const {
    std::vector<Report> out;
    for (auto& report : reports()) {
        if (report.kind == kind) out.push_back(report);
    }
    return out;
}

int SocketRecorder::count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& report : reports_) n += report.kind == kind;
    return n;
}

std::string SocketRecorder::readData() const {
    std::string out;
    // Joins the reads of every socket in report order.
    for (const auto& report : reportsOf("read")) out += report.data;
    return out;
}

std::vector<std::shared_ptr<AsyncTcpSocket>> SocketRecorder::acceptedSockets() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::optional<SocketTrust> SocketRecorder::trust() const {
    std::lock_guard lock(mutex_);
    return trust_;
}

void SocketRecorder::answerTrust(bool yes) {
    TrustCompletion completion;
    {
        std::lock_guard lock(mutex_);
        // The moved-from std::function is reset explicitly, so a second answerTrust finds nothing
        // to call. The completion runs after the lock is released.
        completion = std::move(completion_);
        completion_ = nullptr;
    }
    if (completion) completion(yes);
}

void SocketRecorder::dropTrust() {
    std::lock_guard lock(mutex_);
    // The completion is destroyed without ever being called.
    completion_ = nullptr;
}

bool SocketRecorder::waitForCount(const std::string& kind, int n, std::chrono::milliseconds timeout) const {
    // True once at least n reports of that kind exist, false when the timeout passes first.
    return Queue::runMainUntil([&] { return count(kind) >= n; }, timeout);
}

}  // namespace quenlet::test
