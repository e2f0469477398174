#pragma once

#include "platform/icmp/EchoPinger.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlet::test {

// A delegate that keeps every report of a real echo pinger, and the set-up's answer, for a test to wait on.
class EchoRecorder : public EchoPingerDelegate {
public:
    enum class Kind { Reply, Unexpected, Sent, Timeout, Fail, FailToSend };
    struct Report {
        Kind kind;
        EchoSummary summary;
        std::optional<Error> error;
    };
    struct SetupAnswer {
        bool success = false;
        std::optional<Error> error;
        int calls = 0;
    };

    void didReceiveReply(EchoPinger&, const EchoSummary& s) override { add({Kind::Reply, s, {}}); }
    void didReceiveUnexpectedReply(EchoPinger&, const EchoSummary& s) override { add({Kind::Unexpected, s, {}}); }
    void didSendPing(EchoPinger&, const EchoSummary& s) override { add({Kind::Sent, s, {}}); }
    void didTimeout(EchoPinger&, const EchoSummary& s) override { add({Kind::Timeout, s, {}}); }
    void didFail(EchoPinger&, const Error& e) override { add({Kind::Fail, {}, e}); }
    void didFailToSendPing(EchoPinger&, const EchoSummary& s, const Error& e) override {
        add({Kind::FailToSend, s, e});
    }

    // A completion for EchoPinger::setup() that records its answer here.
    EchoPinger::SetupCompletion completion();

    std::vector<Report> reports() const;
    std::vector<Report> reports(Kind kind) const;
    SetupAnswer setupAnswer() const;

    // Waits until `done` holds over the reports so far, or the time is up.
    bool waitFor(const std::function<bool(const std::vector<Report>&)>& done, std::chrono::milliseconds timeout);
    bool waitForSetup(std::chrono::milliseconds timeout);

private:
    void add(Report report);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    SetupAnswer setup_;
};

// Why neither kind of ICMP socket opens for this address family here, or nothing when one does.
std::optional<std::string> icmpUnavailable(int family);

// A count of reports of one kind.
int countOf(const std::vector<EchoRecorder::Report>& reports, EchoRecorder::Kind kind);

}  // namespace quenlet::test
