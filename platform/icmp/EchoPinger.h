#pragma once

#include "platform/foundation/Status.h"
#include "platform/icmp/EchoPingerDelegate.h"
#include "platform/icmp/EchoSocket.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenlet {

// ICMP echo to one host (IPv4 or IPv6, a name or a numeric address). Set it up (resolve the host in the
// background, open a socket: an unprivileged datagram ICMP socket where the system allows it, else a raw
// one), then start pinging: one echo request at once and one every period, each timed out on its own,
// every outcome reported to the delegate. Pinging goes on until stop(); pending work keeps the pinger
// alive until then.
//
// All work and every report happen on a strand of Queue::pool(), the pinger's own; the socket it pings through
// (EchoSocket, which a raw socket shares among the process's pingers) posts its replies there. The delegate
// is held weakly.
class EchoPinger : public std::enable_shared_from_this<EchoPinger> {
public:
    // Called once, on the pinger's strand, with ok() on success, else the error.
    using SetupCompletion = std::function<void(const Status& status)>;

    static constexpr const char* errorDomain = "EchoPingerErrorDomain";
    enum ErrorCode : long {
        NoHost = 1,         // no host text, or an empty one
        BadHost = 2,        // a host text that cannot name a host (an embedded zero byte)
        Unresolved = 3,     // the name did not resolve
        NoSocket = 4,       // neither a datagram nor a raw ICMP socket could be opened
        NotReady = 5,       // set-up twice, or pinging without a successful set-up
        Cancelled = 6,      // stopped before the set-up finished
        SocketFailure = 7,  // sending or receiving failed
    };

    static std::shared_ptr<EchoPinger> create();

    EchoPinger();
    virtual ~EchoPinger();
    EchoPinger(const EchoPinger&) = delete;
    EchoPinger& operator=(const EchoPinger&) = delete;

    // Settings are read by set-up and start; change them before.
    void setHost(std::string host);
    std::string host() const;
    void setDelegate(std::weak_ptr<EchoPingerDelegate> delegate);
    std::shared_ptr<EchoPingerDelegate> delegate() const;
    // Seconds; a value that is not a positive finite number is refused with a warning and the old one kept.
    void setTimeout(double seconds);
    double timeout() const;
    void setPingPeriod(double seconds);
    double pingPeriod() const;

    virtual void setup(SetupCompletion completion);
    virtual void startPinging();
    virtual void stop();

private:
    friend class EchoSocket;
    struct Engine;

    void beginSetup(SetupCompletion completion);
    void openSocket();
    void finishSetup(const Status& status);
    void sendPing();
    void schedulePeriod();
    // From the socket, on any thread: handled on the pinger's strand.
    void postReply(EchoSocket::Arrival arrival);
    void postSocketFailure(Error error);
    void replyArrived(const EchoSocket::Arrival& arrival);
    void timeoutRequest(std::uint16_t sequence);
    void halt();

    mutable std::mutex mutex_;
    std::string host_;
    std::weak_ptr<EchoPingerDelegate> delegate_;
    double timeout_ = 1.0;
    double period_ = 1.0;

    std::unique_ptr<Engine> engine_;
};

}  // namespace quenlet
