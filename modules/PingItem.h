#pragma once

#include "platform/bridge/Callback.h"
#include "platform/icmp/EchoPinger.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenlet {

// One ping run: drives its own echo object for a ping window that opens when pinging starts, and answers
// the script once, with (null, the host as given), at the first echo reply. Everything else is logged.
// No table holds a run: the set-up completion and the delayed stop keep it alive; the echo object holds
// it only weakly, as its delegate.
class PingItem : public EchoPingerDelegate, public std::enable_shared_from_this<PingItem> {
public:
    using EchoFactory = std::function<std::shared_ptr<EchoPinger>()>;
    static constexpr std::chrono::seconds defaultWindow{5};
    static constexpr double requestTimeout = 1.0;
    static constexpr double requestPeriod = 0.9;

    explicit PingItem(std::chrono::steady_clock::duration window = defaultWindow,
                      EchoFactory makeEcho = &EchoPinger::create);

    // Starts the run and returns without waiting for the set-up. Must be called on a run owned by a
    // std::shared_ptr. An absent host makes the set-up fail.
    void doPing(std::optional<std::string> host, Callback callback);

    // Each property reads and writes as one indivisible step, from any thread.
    std::shared_ptr<EchoPinger> ping() const;
    void setPing(std::shared_ptr<EchoPinger> ping);
    std::optional<std::string> host() const;
    void setHost(std::optional<std::string> host);
    Callback callback() const;
    void setCallback(Callback callback);
    bool hasRunCallback() const { return hasRunCallback_.load() != 0; }

    void didReceiveReply(EchoPinger&, const EchoSummary& summary) override;
    void didReceiveUnexpectedReply(EchoPinger&, const EchoSummary& summary) override;
    void didSendPing(EchoPinger&, const EchoSummary& summary) override;
    void didTimeout(EchoPinger&, const EchoSummary& summary) override;
    void didFail(EchoPinger&, const Error& error) override;
    void didFailToSendPing(EchoPinger&, const EchoSummary& summary, const Error& error) override;

private:
    void setupFinished(bool success);
    void delayedStop();

    const std::chrono::steady_clock::duration window_;
    const EchoFactory makeEcho_;

    // Declared so that a freed run releases its callback, then its host, then its echo object.
    mutable std::mutex mutex_;
    std::shared_ptr<EchoPinger> ping_;
    std::optional<std::string> host_;
    Callback callback_;
    // Tested and set in one step: the echo object may report two replies at once.
    std::atomic<std::uint8_t> hasRunCallback_{0};
};

}  // namespace quenlet
