#pragma once

#include "platform/foundation/StatusOr.h"
#include "platform/icmp/EchoCodec.h"

#include <asio/ip/icmp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

namespace quenlet {

class EchoPinger;

// The ICMP socket that echo pingers send through and whose replies it hands to them.
//
// A raw socket receives a copy of every ICMP message that reaches the machine, so one raw socket per
// address family serves all of the process's pingers: with a raw socket each, N pingers would each read all
// N replies. Each pinger on it has an identifier of its own, by which its replies are routed to it. The
// shared socket closes when its last pinger lets go.
//
// A datagram ICMP socket gets only the replies that carry its own identifier, which the kernel picks per
// socket and writes into every request; the kernel thus routes the replies, and each pinger keeps a datagram
// socket of its own. One shared datagram socket would give all pingers that one identifier, and replies could
// then no longer be told apart by pinger.
//
// Each socket reads on a strand of its own, in batches once it is ready, into a buffer the size of a reply to
// our requests, and posts each reply to its pinger's strand. Sending, attaching and letting go are safe from
// any thread.
class EchoSocket : public std::enable_shared_from_this<EchoSocket> {
public:
    // What a pinger is told of an echo reply routed to it.
    struct Arrival {
        EchoCodec::Reply reply;
        asio::ip::address sender;
        std::optional<std::chrono::nanoseconds> stamp;  // the kernel's receive stamp, when it gave one
    };

    // A socket to ping over `family`: a datagram socket of the caller's own where the system allows one, else
    // the process's raw socket of that family, opened on first use.
    static StatusOr<std::shared_ptr<EchoSocket>> open(EchoCodec::Family family);
    // Detaches the pinger of `identifier` and lets go of the socket on its strand, where it is read: the last
    // pinger's release closes it there.
    static void release(std::shared_ptr<EchoSocket> socket, std::uint16_t identifier);

    EchoSocket(EchoCodec::Family family, bool datagram, int fd);
    ~EchoSocket();
    EchoSocket(const EchoSocket&) = delete;
    EchoSocket& operator=(const EchoSocket&) = delete;

    // Routes replies to `pinger` from now on, and answers the identifier its requests carry (the kernel's own
    // on a datagram socket), or nothing when every identifier is taken.
    std::optional<std::uint16_t> attach(std::weak_ptr<EchoPinger> pinger);

    std::error_code send(std::span<const std::uint8_t> packet, const asio::ip::icmp::endpoint& to);

    bool datagram() const { return datagram_; }

private:
    static StatusOr<std::shared_ptr<EchoSocket>> checked(std::shared_ptr<EchoSocket> socket);
    void growReceiveQueue();
    void detach(std::uint16_t identifier);
    void receiveNext();
    void receiveReady(const std::error_code& error);
    void deliver(std::size_t length, std::size_t truncated, std::optional<std::chrono::nanoseconds> stamp);
    std::uint16_t routeKey(std::uint16_t identifier) const { return datagram_ ? 0 : identifier; }

    const EchoCodec::Family family_;
    const bool datagram_;
    const int fd_;
    asio::strand<asio::thread_pool::executor_type> strand_;
    asio::ip::icmp::socket socket_;
    asio::ip::icmp::endpoint sender_;
    // Under the process's lock of echo sockets.
    std::unordered_map<std::uint16_t, std::weak_ptr<EchoPinger>> pingers_;
    std::uint16_t nextIdentifier_;
    std::size_t receiveQueue_ = 128 * 1024;  // bytes asked for the receive queue; below it the default serves
    bool receiving_ = false;
    bool failed_ = false;
    std::string failure_;  // why the descriptor could not be taken over
    // The largest IPv4 header and a reply of our requests' size; anything longer is not ours, and its
    // true size still comes back from the kernel.
    std::array<std::uint8_t, 60 + EchoCodec::requestSize> buffer_{};
};

}  // namespace quenlet
