#include "platform/icmp/EchoSocket.h"

#include "platform/foundation/IdleTrim.h"
#include "platform/foundation/Queue.h"
#include "platform/icmp/DatagramStamps.h"
#include "platform/icmp/EchoPinger.h"

#include <asio/steady_timer.hpp>

#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace quenlet {
namespace {

Error socketError(EchoPinger::ErrorCode code, std::string description, std::string reason) {
    return Error{EchoPinger::errorDomain, code, std::move(description), std::move(reason)};
}

std::string systemErrorText(int error) { return std::generic_category().message(error); }

// Guards the process's raw sockets, every socket's table of pingers and the counts below.
std::mutex& socketsLock() {
    static std::mutex lock;
    return lock;
}

// The process's raw sockets, one per family.
std::weak_ptr<EchoSocket>& sharedRawSocket(EchoCodec::Family family) {
    static std::weak_ptr<EchoSocket> sockets[2];
    return sockets[family == EchoCodec::Family::V6 ? 1 : 0];
}

// Pingers attached across all sockets, and the most since memory was last given back.
std::size_t attachedPingers = 0;
std::size_t attachedPeak = 0;

// A burst of pingers leaves its memory free but held by the allocator. Once the last pinger has let go and
// none attached for a while (the burst's objects are freed by then), it goes back to the system, by the same
// trim as the main loop's after a burst of script work.
constexpr std::size_t kTrimAfterPingers = 256;
constexpr auto kTrimWhenIdleFor = std::chrono::seconds(1);

void trimWhenIdle() {
    auto timer = std::make_shared<asio::steady_timer>(Queue::pool().get_executor(), kTrimWhenIdleFor);
    timer->async_wait([timer](const std::error_code& error) {
        if (error) return;
        std::unique_lock lock(socketsLock());
        if (attachedPingers != 0) return;
        lock.unlock();
        IdleTrim::trimHeap();
    });
}

}  // namespace

StatusOr<std::shared_ptr<EchoSocket>> EchoSocket::open(EchoCodec::Family family) {
    const bool v6 = family == EchoCodec::Family::V6;
    const int domain = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};

    int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd >= 0) return checked(std::make_shared<EchoSocket>(family, true, fd));
    const int datagramErrno = errno;

    std::lock_guard lock(socketsLock());
    auto& shared = sharedRawSocket(family);
    if (auto socket = shared.lock(); socket && !socket->failed_) return socket;
    fd = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        const int rawErrno = errno;
        return socketError(EchoPinger::NoSocket, "cannot open an ICMP socket",
                           "datagram socket: " + systemErrorText(datagramErrno) +
                               "; raw socket: " + systemErrorText(rawErrno) +
                               " (raw sockets need root or CAP_NET_RAW)");
    }
    auto socket = std::make_shared<EchoSocket>(family, false, fd);
    if (!socket->failed_) shared = socket;
    return checked(std::move(socket));
}

StatusOr<std::shared_ptr<EchoSocket>> EchoSocket::checked(std::shared_ptr<EchoSocket> socket) {
    if (socket->failed_) return socketError(EchoPinger::NoSocket, "cannot open an ICMP socket", socket->failure_);
    return socket;
}

EchoSocket::EchoSocket(EchoCodec::Family family, bool datagram, int fd)
    : family_(family),
      datagram_(datagram),
      fd_(fd),
      strand_(asio::make_strand(Queue::pool().get_executor())),
      socket_(strand_),
      nextIdentifier_(static_cast<std::uint16_t>(::getpid() * 2654435761u >> 16)) {
    // The kernel stamps each datagram as it arrives, so a round-trip time need not include the time it
    // takes to wake a worker thread. Without stamps the time of handling is used.
    DatagramStamps::enable(fd);
    std::error_code ec;
    socket_.assign(family == EchoCodec::Family::V6 ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        failed_ = true;
        failure_ = ec.message();
    }
}

EchoSocket::~EchoSocket() = default;

std::optional<std::uint16_t> EchoSocket::attach(std::weak_ptr<EchoPinger> pinger) {
    std::lock_guard lock(socketsLock());
    if (failed_) return std::nullopt;
    std::optional<std::uint16_t> identifier;
    if (datagram_) {
        identifier = 0;
    } else {
        // Identifiers differ per pinger and, by their start, per process (other processes' raw sockets see
        // our replies too, and we theirs).
        for (std::uint32_t tries = 0; tries <= 0xffff && !identifier; ++tries, ++nextIdentifier_)
            if (!pingers_.contains(nextIdentifier_)) identifier = nextIdentifier_;
        if (!identifier) return std::nullopt;
    }
    pingers_[routeKey(*identifier)] = std::move(pinger);
    attachedPeak = std::max(attachedPeak, ++attachedPingers);
    if (!datagram_) growReceiveQueue();
    if (!receiving_) {
        receiving_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->receiveNext(); });
    }
    return identifier;
}

void EchoSocket::growReceiveQueue() {
    // All pingers of the process share this socket's receive queue, and on loopback each request comes back
    // twice (the request itself, then its reply): the queue grows with the pingers, so that a burst of replies
    // to pingers that send at the same moment is not dropped before it is read. The kernel charges only what
    // is queued. Past the system's limit only a privileged process may go (SO_RCVBUFFORCE).
    constexpr std::size_t kPerPinger = 2 * 1024, kMost = 64u << 20;
    const std::size_t wanted = std::min(pingers_.size() * kPerPinger, kMost);
    if (wanted <= receiveQueue_) return;
    receiveQueue_ = std::max(wanted, 2 * receiveQueue_);
    const int bytes = static_cast<int>(std::min(receiveQueue_, kMost));
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void EchoSocket::release(std::shared_ptr<EchoSocket> socket, std::uint16_t identifier) {
    socket->detach(identifier);
    const auto strand = socket->strand_;
    asio::post(strand, [socket = std::move(socket)] {});
}

void EchoSocket::detach(std::uint16_t identifier) {
    std::lock_guard lock(socketsLock());
    if (pingers_.erase(routeKey(identifier)) == 0 || --attachedPingers > 0) return;
    if (std::exchange(attachedPeak, 0) >= kTrimAfterPingers) trimWhenIdle();
}

std::error_code EchoSocket::send(std::span<const std::uint8_t> packet, const asio::ip::icmp::endpoint& to) {
    // Straight on the descriptor: pingers send from their own strands while the socket's strand waits to read.
    for (int attempt = 0;; ++attempt) {
        if (::sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size())) >= 0)
            return {};
        const int error = errno;
        if (error == EINTR) continue;
        if ((error != EAGAIN && error != EWOULDBLOCK) || attempt > 0) return {error, std::generic_category()};
        // The send queue is full for a moment: wait for room once, briefly.
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
}

void EchoSocket::receiveNext() {
    // Waits for readiness and reads with recvmsg() itself: the kernel's receive stamp comes as ancillary
    // data, which asio's receive operations do not hand over. The wait holds the socket weakly: pingers own it.
    socket_.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const std::error_code& error) {
        const auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted) return;
        self->receiveReady(error);
    });
}

void EchoSocket::receiveReady(const std::error_code& error) {
    std::optional<Error> failure;
    if (error) failure = socketError(EchoPinger::SocketFailure, "cannot receive ICMP messages", error.message());
    // A raw socket sees all of the host's ICMP traffic: a bounded batch per wake-up leaves the strand to
    // timers and stop() in between.
    for (int batch = 0; batch < 64 && !failure; ++batch) {
        const auto received = DatagramStamps::receive(fd_, buffer_, MSG_DONTWAIT | MSG_TRUNC,
                                                      sender_.data(), static_cast<socklen_t>(sender_.capacity()));
        if (received.length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            failure = socketError(EchoPinger::SocketFailure, "cannot receive ICMP messages", systemErrorText(errno));
            break;
        }
        sender_.resize(received.senderLength);
        const auto length = static_cast<std::size_t>(received.length);
        const auto kept = std::min(length, buffer_.size());
        deliver(kept, length - kept, received.stamp);
    }
    if (!failure) return receiveNext();
    // Waiting again would fail the same way: every pinger on the socket is told, and its requests now time
    // out; pingers set up later get another socket.
    std::vector<std::shared_ptr<EchoPinger>> told;
    {
        std::lock_guard lock(socketsLock());
        failed_ = true;
        for (const auto& [identifier, weak] : pingers_)
            if (auto pinger = weak.lock()) told.push_back(std::move(pinger));
    }
    for (const auto& pinger : told) pinger->postSocketFailure(*failure);
}

void EchoSocket::deliver(std::size_t length, std::size_t truncated, std::optional<std::chrono::nanoseconds> stamp) {
    // A raw IPv4 socket hands over the IP header too.
    const bool withIpHeader = family_ == EchoCodec::Family::V4 && !datagram_;
    const auto reply = EchoCodec::parseReply({buffer_.data(), length}, family_, withIpHeader, truncated);
    // Requests (our own, seen on loopback), other processes' replies and every other ICMP message are not ours.
    if (!reply) return;
    std::shared_ptr<EchoPinger> pinger;
    {
        std::lock_guard lock(socketsLock());
        const auto found = pingers_.find(routeKey(reply->identifier));
        if (found == pingers_.end()) return;
        pinger = found->second.lock();
    }
    if (pinger) pinger->postReply(Arrival{*reply, sender_.address(), stamp});
}

}  // namespace quenlet
