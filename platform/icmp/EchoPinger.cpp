#include "platform/icmp/EchoPinger.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/icmp/DatagramStamps.h"
#include "platform/icmp/EchoCodec.h"

#include <asio/ip/icmp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <map>

namespace quenlet {
namespace {

using Clock = std::chrono::steady_clock;

// Raw sockets carry the identifier we choose, and see every ICMP message of the host, so identifiers
// differ per pinger and per process.
std::uint16_t nextIdentifier() {
    static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(::getpid() * 2654435761u >> 16)};
    return next.fetch_add(1);
}

Error makeError(EchoPinger::ErrorCode code, std::string description, std::optional<std::string> reason = {}) {
    return Error{EchoPinger::errorDomain, code, std::move(description), std::move(reason)};
}

std::string errnoText(int error) { return std::generic_category().message(error); }

bool usable(double seconds) { return std::isfinite(seconds) && seconds > 0; }

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

struct EchoPinger::Engine {
    struct Outstanding {
        EchoSummary summary;
        Clock::time_point sentAt;
        std::chrono::nanoseconds sentAtWallClock;  // compared with the kernel's receive stamp
        asio::steady_timer timer;
    };

    explicit Engine(asio::any_io_executor executor)
        : strand(std::move(executor)), resolver(strand), socket(strand), periodTimer(strand) {}

    asio::any_io_executor strand;
    asio::ip::icmp::resolver resolver;
    asio::ip::icmp::socket socket;
    asio::steady_timer periodTimer;
    asio::ip::icmp::endpoint target;
    asio::ip::icmp::endpoint sender;
    bool datagram = false;  // a datagram socket: no IP header on receive; the kernel owns the identifier
    std::uint16_t identifier = nextIdentifier();
    std::uint16_t nextSequence = 0;
    std::map<std::uint16_t, Outstanding> outstanding;
    Clock::time_point nextDue;
    std::array<std::uint8_t, 65536> buffer{};

    SetupCompletion completion;
    bool setupAsked = false;
    bool ready = false;
    bool pinging = false;
    bool stopped = false;

    bool v6() const { return target.address().is_v6(); }
    EchoCodec::Family family() const { return v6() ? EchoCodec::Family::V6 : EchoCodec::Family::V4; }
};

std::shared_ptr<EchoPinger> EchoPinger::create() { return std::make_shared<EchoPinger>(); }

EchoPinger::EchoPinger() : engine_(std::make_unique<Engine>(asio::make_strand(Queue::pool().get_executor()))) {}

EchoPinger::~EchoPinger() = default;

void EchoPinger::setHost(std::string host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

std::string EchoPinger::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

void EchoPinger::setDelegate(std::weak_ptr<EchoPingerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<EchoPingerDelegate> EchoPinger::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void EchoPinger::setTimeout(double value) {
    if (!usable(value)) {
        QUENLET_LOG_WARN("echo time-out must be a positive number of seconds; keeping the previous one");
        return;
    }
    std::lock_guard lock(mutex_);
    timeout_ = value;
}

double EchoPinger::timeout() const {
    std::lock_guard lock(mutex_);
    return timeout_;
}

void EchoPinger::setPingPeriod(double value) {
    if (!usable(value)) {
        QUENLET_LOG_WARN("echo period must be a positive number of seconds; keeping the previous one");
        return;
    }
    std::lock_guard lock(mutex_);
    period_ = value;
}

double EchoPinger::pingPeriod() const {
    std::lock_guard lock(mutex_);
    return period_;
}

void EchoPinger::setup(SetupCompletion completion) {
    asio::post(engine_->strand, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->beginSetup(std::move(completion));
    });
}

void EchoPinger::startPinging() {
    asio::post(engine_->strand, [self = shared_from_this()] {
        auto& e = *self->engine_;
        if (e.stopped || e.pinging) return;
        if (!e.ready) {
            if (auto d = self->delegate())
                d->didFail(*self, makeError(NotReady, "pinging was started before a successful set-up"));
            return;
        }
        e.pinging = true;
        e.nextDue = Clock::now();
        self->receiveNext();
        self->sendPing();
        self->schedulePeriod();
    });
}

void EchoPinger::stop() {
    asio::post(engine_->strand, [self = shared_from_this()] { self->halt(); });
}

void EchoPinger::beginSetup(SetupCompletion completion) {
    auto& e = *engine_;
    if (e.setupAsked || e.stopped) {
        if (completion)
            completion(e.stopped ? makeError(Cancelled, "the pinger was stopped")
                                 : makeError(NotReady, "the pinger was already set up"));
        return;
    }
    e.setupAsked = true;
    e.completion = std::move(completion);

    const std::string target = host();
    if (target.empty()) return finishSetup(makeError(NoHost, "no host to ping"));
    if (target.find('\0') != std::string::npos)
        return finishSetup(makeError(BadHost, "the host text contains a zero byte"));

    std::error_code ec;
    const auto numeric = asio::ip::make_address(target, ec);
    if (!ec) {
        e.target = asio::ip::icmp::endpoint(numeric, 0);
        return openSocket();
    }
    // Names resolve on asio's resolver thread; the answer comes back to the strand.
    e.resolver.async_resolve(
        target, "",
        [self = shared_from_this(), target](const std::error_code& error,
                                            const asio::ip::icmp::resolver::results_type& results) {
            auto& e = *self->engine_;
            if (e.stopped) return;  // halt() has answered the completion
            if (error || results.empty())
                return self->finishSetup(makeError(Unresolved, "cannot resolve host \"" + target + "\"",
                                                   error ? error.message() : "no address"));
            e.target = results.begin()->endpoint();
            self->openSocket();
        });
}

void EchoPinger::openSocket() {
    auto& e = *engine_;
    const int family = e.v6() ? AF_INET6 : AF_INET;
    const int protocol = e.v6() ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};

    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    const int datagramErrno = fd < 0 ? errno : 0;
    e.datagram = fd >= 0;
    if (fd < 0) fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        const int rawErrno = errno;
        return finishSetup(makeError(NoSocket, "cannot open an ICMP socket",
                                     "datagram socket: " + errnoText(datagramErrno) + "; raw socket: " +
                                         errnoText(rawErrno) + " (raw sockets need root or CAP_NET_RAW)"));
    }
    // The kernel stamps each datagram as it arrives, so a round-trip time need not include the time it
    // takes to wake a worker thread. Without stamps the time of handling is used.
    DatagramStamps::enable(fd);
    // A datagram ICMP socket behaves like a raw one for sending and receiving datagrams; only the IP
    // header on receive and the identifier differ, which handlePacket() accounts for.
    std::error_code ec;
    e.socket.assign(e.v6() ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return finishSetup(makeError(NoSocket, "cannot open an ICMP socket", ec.message()));
    }
    finishSetup(Status());
}

void EchoPinger::finishSetup(const Status& status) {
    auto& e = *engine_;
    e.ready = status.ok();
    // Released as soon as it has answered: the completion may hold our owner.
    auto completion = std::move(e.completion);
    e.completion = nullptr;
    if (completion) completion(status);
}

void EchoPinger::sendPing() {
    auto& e = *engine_;
    const std::uint16_t sequence = e.nextSequence++;

    const auto packet = EchoCodec::request(e.family(), e.identifier, sequence);
    EchoSummary summary{sequence, e.target.address().to_string(), packet.size(), EchoSummary::Status::Sent, {}};
    const auto sentAtWallClock = DatagramStamps::wallClockNow();
    const auto sentAt = Clock::now();
    std::error_code ec;
    e.socket.send_to(asio::buffer(packet), e.target, 0, ec);
    auto d = delegate();
    if (ec) {
        summary.status = EchoSummary::Status::NotSent;
        if (d)
            d->didFailToSendPing(*this, summary,
                                 makeError(SocketFailure, "cannot send the echo request", ec.message()));
        return;
    }
    auto [entry, inserted] = e.outstanding.try_emplace(
        sequence, Engine::Outstanding{summary, sentAt, sentAtWallClock, asio::steady_timer(e.strand)});
    entry->second.summary = summary;
    entry->second.sentAt = sentAt;
    entry->second.sentAtWallClock = sentAtWallClock;
    entry->second.timer.expires_after(seconds(timeout()));
    entry->second.timer.async_wait([self = shared_from_this(), sequence](const std::error_code& error) {
        if (!error) self->timeoutRequest(sequence);
    });
    if (d) d->didSendPing(*this, summary);
}

void EchoPinger::schedulePeriod() {
    auto& e = *engine_;
    // After a stall longer than a period the next request goes at once and the rhythm restarts there;
    // the missed ones are not sent in a burst.
    e.nextDue = std::max(e.nextDue + seconds(pingPeriod()), Clock::now());
    e.periodTimer.expires_at(e.nextDue);
    e.periodTimer.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error || self->engine_->stopped) return;
        self->sendPing();
        self->schedulePeriod();
    });
}

void EchoPinger::timeoutRequest(std::uint16_t sequence) {
    auto& e = *engine_;
    const auto found = e.outstanding.find(sequence);
    if (e.stopped || found == e.outstanding.end()) return;  // answered while the timer fired
    EchoSummary summary = found->second.summary;
    summary.status = EchoSummary::Status::TimedOut;
    e.outstanding.erase(found);
    if (auto d = delegate()) d->didTimeout(*this, summary);
}

void EchoPinger::receiveNext() {
    // Waits for readiness and reads with recvmsg() itself: the kernel's receive stamp comes as ancillary
    // data, which asio's receive operations do not hand over.
    engine_->socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& error) {
        auto& e = *self->engine_;
        if (error == asio::error::operation_aborted || e.stopped) return;
        Status failure;
        if (error) failure = makeError(SocketFailure, "cannot receive ICMP messages", error.message());
        // A raw socket sees all of the host's ICMP traffic: a bounded batch per wake-up leaves the strand
        // to timers and stop() in between.
        for (int batch = 0; batch < 64 && failure.ok() && !e.stopped; ++batch) {
            const auto received = DatagramStamps::receive(e.socket.native_handle(), e.buffer, MSG_DONTWAIT,
                                                          e.sender.data(), static_cast<socklen_t>(e.sender.capacity()));
            if (received.length < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                failure = makeError(SocketFailure, "cannot receive ICMP messages", errnoText(errno));
                break;
            }
            e.sender.resize(received.senderLength);
            self->handlePacket(static_cast<std::size_t>(received.length), received.stamp);
        }
        if (!failure.ok()) {
            // Waiting again would fail the same way; requests now time out.
            if (auto d = self->delegate()) d->didFail(*self, failure.error());
            return;
        }
        if (!e.stopped) self->receiveNext();
    });
}

void EchoPinger::handlePacket(std::size_t length, std::optional<std::chrono::nanoseconds> kernelStamp) {
    auto& e = *engine_;
    // A raw IPv4 socket hands over the IP header too.
    const auto reply = EchoCodec::parseReply({e.buffer.data(), length}, e.family(), !e.v6() && !e.datagram);
    // Own requests (seen on loopback), other processes' replies and every other ICMP message are not ours.
    if (!reply || (!e.datagram && reply->identifier != e.identifier)) return;

    const auto receivedAt = Clock::now();
    EchoSummary summary{
        reply->sequence, e.sender.address().to_string(), reply->size, EchoSummary::Status::Unexpected, {}};
    const auto found = e.outstanding.find(reply->sequence);
    auto d = delegate();
    if (!reply->intact || found == e.outstanding.end() || e.sender.address() != e.target.address()) {
        if (d) d->didReceiveUnexpectedReply(*this, summary);
        return;
    }
    summary.status = EchoSummary::Status::Replied;
    const auto handled = std::chrono::duration_cast<std::chrono::nanoseconds>(receivedAt - found->second.sentAt);
    summary.roundTrip = handled;
    // The kernel's figure, unless the wall clock was set in between (it would fall outside [0, handled]).
    if (kernelStamp) {
        const auto stamped = *kernelStamp - found->second.sentAtWallClock;
        if (stamped.count() >= 0 && stamped <= handled) summary.roundTrip = stamped;
    }
    e.outstanding.erase(found);
    if (d) d->didReceiveReply(*this, summary);
}

void EchoPinger::halt() {
    auto& e = *engine_;
    if (e.stopped) return;
    e.stopped = true;
    e.pinging = false;
    e.resolver.cancel();
    e.periodTimer.cancel();
    e.outstanding.clear();
    std::error_code ignored;
    e.socket.close(ignored);
    if (e.completion) finishSetup(makeError(Cancelled, "the pinger was stopped before its set-up finished"));
}

}  // namespace quenlet
