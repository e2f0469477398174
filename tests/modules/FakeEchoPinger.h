#pragma once

#include "platform/icmp/EchoPinger.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlet::test {

// An echo object whose set-up and events the test scripts. It records the operations the run asks for and
// sends nothing on the network.
class FakeEchoPinger : public EchoPinger {
public:
    enum class Event { Reply, Unexpected, Sent, Timeout, Fail, FailToSend };

    void setup(SetupCompletion completion) override;
    void startPinging() override;
    void stop() override;

    // "setup", "start" and "stop", in the order they were asked for.
    std::vector<std::string> operations() const;
    bool setupPending() const;
    // Answers the set-up completion, then releases it, as the real layer does.
    void finishSetup(bool success);
    // Releases the completion unanswered (ends a run whose set-up a test never finished).
    void abandonSetup();

    // Reports one event to the delegate, if it is still alive; on the calling thread.
    void report(Event event, std::uint16_t sequence = 0);

    // The summary and error every event carries, so that expected log lines can be written out in full.
    static EchoSummary summary(std::uint16_t sequence, EchoSummary::Status status);
    static Error error();

private:
    void record(std::string operation);

    mutable std::mutex mutex_;
    std::vector<std::string> operations_;
    SetupCompletion completion_;
};

}  // namespace quenlet::test
