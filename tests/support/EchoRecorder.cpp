/*
 * Records an echo pinger's delegate reports and its set-up answer under one mutex, and wakes
 * waiters through a condition variable on every change. Tests read copied snapshots, or block in
 * waitFor or waitForSetup until a condition holds. The file also probes whether an ICMP socket of
 * either type can be opened, and counts reports of one kind.
 */
#include "support/EchoRecorder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quenlet::test {

EchoPinger::SetupCompletion EchoRecorder::completion() {
    // The completion captures this, so the recorder must outlive the pinger's answer. Each answer
    // overwrites success and error and raises calls, so a count above one shows repeated answers.
    return [this](const Status& status) {
        std::lock_guard lock(mutex_);
        setup_.success = status.ok();
        setup_.error = status.ok() ? std::nullopt : std::optional<Error>(status.error());
        ++setup_.calls;
        changed_.notify_all();
    };
}

void EchoRecorder::add(Report report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    // Notifying after the push lets a blocked waitFor re-check its condition with the new report
    // included.
    changed_.notify_all();
}

std::vector<EchoRecorder::Report> EchoRecorder::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<EchoRecorder::Report> EchoRecorder::reports(Kind kind) const {
    std::vector<Report> out;
    // Filters a snapshot, so the lock is released before the filter runs.
    for (auto& r : reports())
        if (r.kind == kind) out.push_back(r);
    return out;
}

EchoRecorder::SetupAnswer EchoRecorder::setupAnswer() const {
    std::lock_guard lock(mutex_);
    return setup_;
}

bool EchoRecorder::waitFor(const std::function<bool(const std::vector<Report>&)>& done,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock before any wait. The call returns true at once if it
    // already holds, and false only if it still fails when the timeout ends.
    return changed_.wait_for(lock, timeout, [&] { return done(reports_); });
}

bool EchoRecorder::waitForSetup(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Any answer counts, a failed set-up as well as a successful one.
    return changed_.wait_for(lock, timeout, [&] { return setup_.calls > 0; });
}

// Tries a datagram socket first, then a raw one. The first that opens is closed again and nothing
// is returned. A family other than AF_INET6 gets plain ICMP.
std::optional<std::string> icmpUnavailable(int family) {
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    std::string why;
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(family, type, protocol);
        if (fd >= 0) {
            ::close(fd);
            return std::nullopt;
        }
        // When both fail, the text reads "datagram ICMP socket: <reason>; raw ICMP socket:
        // <reason>".
        why += std::string(type == SOCK_DGRAM ? "datagram" : "; raw") + " ICMP socket: " + std::strerror(errno);
    }
    return why;
}

int countOf(const std::vector<EchoRecorder::Report>& reports, EchoRecorder::Kind kind) {
    return static_cast<int>(
        std::count_if(reports.begin(), reports.end(), [&](const auto& r) { return r.kind == kind; }));
}

}  // namespace quenlet::test
