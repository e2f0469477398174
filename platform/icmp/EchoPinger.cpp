/*
 * Resolves a host, opens an ICMP echo socket for its address family, and sends echo requests on a
 * period. Each reply and each time-out is matched to its request and reported to a delegate.
 * Engine state is worked on by tasks posted to a single strand of the worker pool, while host,
 * delegate, time-out and period sit behind a mutex. Calls go setup, then startPinging, then stop.
 * Setup answers its completion once, and the socket hands replies and failures back through
 * postReply and postSocketFailure.
 */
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

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

namespace quenlet {
namespace {

using Clock = std::chrono::steady_clock;

Error makeError(EchoPinger::ErrorCode code, std::string description, std::optional<std::string> reason = {}) {
    return Error{EchoPinger::errorDomain, code, std::move(description), std::move(reason)};
}

// Rejects NaN, infinities, zero and negatives, so an accepted value always becomes a positive
// duration.
bool usable(double seconds) { return std::isfinite(seconds) && seconds > 0; }

// Converts fractional seconds into steady-clock ticks; 0.25 becomes 250 ms.
Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

struct EchoPinger::Engine {
    // One request that has not yet been answered, keyed by its sequence in `outstanding`. Its
    // timer drives the time-out.
    struct Outstanding {
        EchoSummary summary;
        Clock::time_point sentAt;
        std::chrono::nanoseconds sentAtWallClock;  // compared with the kernel's receive stamp
        asio::steady_timer timer;
    };

    explicit Engine(asio::any_io_executor executor)
        : strand(std::move(executor)), resolver(strand), periodTimer(strand) {}

    asio::any_io_executor strand;
    asio::ip::icmp::resolver resolver;
    asio::steady_timer periodTimer;
    asio::ip::icmp::endpoint target;
    std::shared_ptr<EchoSocket> socket;  // from set-up until stop
    std::uint16_t identifier = 0;
    // A uint16_t, so it wraps from 65535 to 0.
    std::uint16_t nextSequence = 0;
    std::map<std::uint16_t, Outstanding> outstanding;
    Clock::time_point nextDue;

    SetupCompletion completion;
    // setupAsked makes setup one-shot. ready holds only after a successful setup. stopped is never
    // cleared.
    bool setupAsked = false;
    bool ready = false;
    bool pinging = false;
    bool stopped = false;

    bool v6() const { return target.address().is_v6(); }
    EchoCodec::Family family() const { return v6() ? EchoCodec::Family::V6 : EchoCodec::Family::V4; }
};

std::shared_ptr<EchoPinger> EchoPinger::create() { return std::make_shared<EchoPinger>(); }

// Handlers of one pinger never run at the same time, while different pingers share the pool's
// threads.
EchoPinger::EchoPinger() : engine_(std::make_unique<Engine>(asio::make_strand(Queue::pool().get_executor()))) {}

// Every posted task and timer handler holds a shared pointer to the pinger, so none of them is
// pending by the time this runs.
EchoPinger::~EchoPinger() {
    // Let go without stop().
    if (engine_->socket) EchoSocket::release(std::move(engine_->socket), engine_->identifier);
}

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

// sendPing reads the time-out for each request, so a change applies from the next request sent.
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

// schedulePeriod reads the period each time it schedules, so a change applies from the next
// scheduling.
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
        self->sendPing();
        self->schedulePeriod();
    });
}

void EchoPinger::stop() {
    asio::post(engine_->strand, [self = shared_from_this()] { self->halt(); });
}

// A repeated setup, or one after stop, answers its own completion with an error and leaves the
// first completion waiting.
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

    // The host is read once; a later setHost does not change this setup.
    const std::string target = host();
    if (target.empty()) return finishSetup(makeError(NoHost, "no host to ping"));
    if (target.find('\0') != std::string::npos)
        return finishSetup(makeError(BadHost, "the host text contains a zero byte"));

    std::error_code ec;
    // A literal IPv4 or IPv6 address skips the resolver. The port is 0 because ICMP has no ports.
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
            // The first address is used whatever its family; openSocket opens a socket that
            // matches it.
            e.target = results.begin()->endpoint();
            self->openSocket();
        });
}

// The pinger is attached by weak pointer and gets back an identifier. The socket and identifier
// are stored only when both steps succeed, so halt and the destructor release only a socket that
// was attached.
void EchoPinger::openSocket() {
    auto& e = *engine_;
    auto opened = EchoSocket::open(e.family());
    if (!opened.ok()) return finishSetup(opened.status());
    const auto identifier = (*opened)->attach(weak_from_this());
    if (!identifier)
        return finishSetup(makeError(NoSocket, "cannot open an ICMP socket",
                                     "every echo identifier is taken by another pinger of this process"));
    e.socket = std::move(*opened);
    e.identifier = *identifier;
    finishSetup(Status());
}

// ready follows the status, so after a failed setup startPinging reports NotReady.
void EchoPinger::finishSetup(const Status& status) {
    auto& e = *engine_;
    e.ready = status.ok();
    // Released as soon as it has answered: the completion may hold our owner.
    auto completion = std::move(e.completion);
    // A moved-from std::function is left in an unspecified state, so it is cleared here. halt
    // tests it to learn whether setup is still waiting.
    e.completion = nullptr;
    if (completion) completion(status);
}

void EchoPinger::sendPing() {
    auto& e = *engine_;
    const std::uint16_t sequence = e.nextSequence++;

    const auto packet = EchoCodec::request(e.family(), e.identifier, sequence);
    EchoSummary summary{sequence, e.target.address().to_string(), packet.size(), EchoSummary::Status::Sent, {}};
    // Both clocks are read right before sending. The steady time always yields a round trip; the
    // wall time is compared with the kernel's stamp.
    const auto sentAtWallClock = DatagramStamps::wallClockNow();
    const auto sentAt = Clock::now();
    // A failed send creates no outstanding entry and no timer.
    const auto ec = e.socket->send(packet, e.target);
    auto d = delegate();
    if (ec) {
        summary.status = EchoSummary::Status::NotSent;
        if (d)
            d->didFailToSendPing(*this, summary,
                                 makeError(SocketFailure, "cannot send the echo request", ec.message()));
        return;
    }
    // After the sequence wraps, an entry may still exist for it. Its fields are overwritten, and
    // expires_after cancels the old wait, so no stale time-out fires.
    auto [entry, inserted] = e.outstanding.try_emplace(
        sequence, Engine::Outstanding{summary, sentAt, sentAtWallClock, asio::steady_timer(e.strand)});
    entry->second.summary = summary;
    entry->second.sentAt = sentAt;
    entry->second.sentAtWallClock = sentAtWallClock;
    entry->second.timer.expires_after(seconds(timeout()));
    entry->second.timer.async_wait([self = shared_from_this(), sequence](const std::error_code& error) {
        // An error means the wait was cancelled, by a new expiry or by the timer being destroyed,
        // so no time-out is reported.
        if (!error) self->timeoutRequest(sequence);
    });
    if (d) d->didSendPing(*this, summary);
}

void EchoPinger::schedulePeriod() {
    auto& e = *engine_;
    // After a stall longer than a period the next request goes at once and the rhythm restarts there;
    // the missed ones are not sent in a burst.
    e.nextDue = std::max(e.nextDue + seconds(pingPeriod()), Clock::now());
    // With a 1 s period and nextDue at 10.0 s, a call at 10.2 s plans 11.0 s, while a call at 12.5
    // s plans 12.5 s.
    e.periodTimer.expires_at(e.nextDue);
    e.periodTimer.async_wait([self = shared_from_this()](const std::error_code& error) {
        // stopped is checked as well, because a handler already queued when halt cancels the timer
        // runs with no error.
        if (error || self->engine_->stopped) return;
        self->sendPing();
        self->schedulePeriod();
    });
}

// The entry is removed before reporting, so a late reply for this sequence counts as unexpected.
void EchoPinger::timeoutRequest(std::uint16_t sequence) {
    auto& e = *engine_;
    const auto found = e.outstanding.find(sequence);
    if (e.stopped || found == e.outstanding.end()) return;  // answered while the timer fired
    EchoSummary summary = found->second.summary;
    summary.status = EchoSummary::Status::TimedOut;
    e.outstanding.erase(found);
    if (auto d = delegate()) d->didTimeout(*this, summary);
}

// Replies that arrive while not pinging are dropped. A damaged reply, one with no outstanding
// sequence, or one from another address is reported as unexpected and leaves any matching entry
// waiting for its own time-out.
void EchoPinger::replyArrived(const EchoSocket::Arrival& arrival) {
    auto& e = *engine_;
    if (!e.pinging) return;
    const auto& reply = arrival.reply;
    const auto receivedAt = Clock::now();
    EchoSummary summary{reply.sequence, arrival.sender.to_string(), reply.size, EchoSummary::Status::Unexpected, {}};
    const auto found = e.outstanding.find(reply.sequence);
    auto d = delegate();
    if (!reply.intact || found == e.outstanding.end() || arrival.sender != e.target.address()) {
        if (d) d->didReceiveUnexpectedReply(*this, summary);
        return;
    }
    summary.status = EchoSummary::Status::Replied;
    // Steady-clock time from the send until the strand handles the reply, queueing included; it is
    // the fallback round trip.
    const auto handled = std::chrono::duration_cast<std::chrono::nanoseconds>(receivedAt - found->second.sentAt);
    summary.roundTrip = handled;
    // The kernel's figure, unless the wall clock was set in between (it would fall outside [0, handled]).
    if (arrival.stamp) {
        // For example, sent at wall time 100.000 s, stamped at 100.020 s and handled 25 ms after
        // sending, the round trip is 20 ms.
        const auto stamped = *arrival.stamp - found->second.sentAtWallClock;
        if (stamped.count() >= 0 && stamped <= handled) summary.roundTrip = stamped;
    }
    // Erasing destroys the timer, which cancels its wait.
    e.outstanding.erase(found);
    if (d) d->didReceiveReply(*this, summary);
}

// Moves onto the strand before touching any engine state.
void EchoPinger::postReply(EchoSocket::Arrival arrival) {
    asio::post(engine_->strand,
               [self = shared_from_this(), arrival = std::move(arrival)] { self->replyArrived(arrival); });
}

// Failures are passed to the delegate only while pinging; otherwise they are dropped.
void EchoPinger::postSocketFailure(Error error) {
    asio::post(engine_->strand, [self = shared_from_this(), error = std::move(error)] {
        if (!self->engine_->pinging) return;
        if (auto d = self->delegate()) d->didFail(*self, error);
    });
}

// Runs once. It cancels the resolve and the period timer, destroys every request timer by clearing
// the map, releases the socket's identifier, and answers a pending setup with Cancelled. Handlers
// already queued see stopped or !pinging and return.
void EchoPinger::halt() {
    auto& e = *engine_;
    if (e.stopped) return;
    e.stopped = true;
    e.pinging = false;
    e.resolver.cancel();
    e.periodTimer.cancel();
    e.outstanding.clear();
    // Moving the socket out leaves it null, so the destructor does not release it again.
    if (e.socket) EchoSocket::release(std::move(e.socket), e.identifier);
    if (e.completion) finishSetup(makeError(Cancelled, "the pinger was stopped before its set-up finished"));
}

}  // namespace quenlet
