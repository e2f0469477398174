#pragma once

#include "platform/foundation/Error.h"
#include "platform/foundation/Status.h"
#include "platform/socket/TlsSettings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class AsyncTcpSocketDelegate;

// An asynchronous TCP socket with optional TLS. It lives on the main loop: its I/O runs there and it
// reports (AsyncTcpSocketDelegate) there directly, without another hop. Every call but `disconnect` and the
// release is made on the main thread (a debug build aborts otherwise). Name look-ups run on the loop without
// blocking it (HostLookup); loading the trust store runs off the loop. The socket reads while its reading is on;
// the next block is read once the report of the previous one has returned, so a slow receiver holds reading
// back. Writes carry tags and have no time-out; writes that are ready go out together in one gathered send,
// yet each is reported on its own, in order.
//
// A socket starts when a connect or an accept is under way. A started socket reports its disconnection
// exactly once; one refused at once never starts and never reports. A close caused by an owner's call on
// the main thread (`disconnect`, a write past the bound) is reported from a later turn of the loop, never
// inside that call. Writes, TLS requests and turning reading on are accepted only while the socket has
// started and is not closing; others are dropped without a report.
// `disconnectAfterWriting` sends the FIN once the queued writes are out, reads and discards what the peer
// still sends, and reports the disconnection once the peer has taken every byte; it reports an error instead
// when the peer takes nothing for 20 s, or has not taken everything within 10 minutes. Releasing the socket
// while it is open closes it without a report; one that `end` has closed goes on until that wait is over,
// then drains the peer (until its end of stream, or 2 s), without reports.
// At most 64 MiB may wait to be sent per socket, and 256 MiB across the process: a write past either
// closes its socket with an error.
class AsyncTcpSocket : public std::enable_shared_from_this<AsyncTcpSocket> {
public:
    static std::shared_ptr<AsyncTcpSocket> create(std::weak_ptr<AsyncTcpSocketDelegate> delegate);
    ~AsyncTcpSocket();
    AsyncTcpSocket(const AsyncTcpSocket&) = delete;
    AsyncTcpSocket& operator=(const AsyncTcpSocket&) = delete;

    std::shared_ptr<AsyncTcpSocketDelegate> delegate() const;
    // Later reports go to this receiver (an accepted socket's owner takes the listener's place).
    void setDelegate(std::weak_ptr<AsyncTcpSocketDelegate> delegate);

    // Starts connecting and answers at once. `interface` ("name[:port]", see InterfaceResolver) picks the
    // local address and port. The error when the host is absent, empty or holds a NUL, the interface names
    // nothing local, or the socket has started before; the socket then stays unstarted. Otherwise the
    // outcome comes later: socketDidConnect, or socketDidDisconnect with the error.
    Status connect(const std::optional<std::string>& host, std::uint16_t port,
                   const std::optional<std::string>& interface);
    // Listens on the interface the description names: its first piece is the interface (absent or empty
    // for all addresses, both families on one port); a second piece gives the port when `port` is 0. Port 0
    // lets the system choose. The error when nothing can be bound.
    Status accept(const std::optional<std::string>& interfaceDescription, std::uint16_t port);

    // Queued behind the writes already queued; later writes, and every read from now on, wait for the
    // handshake. Taken once per socket.
    void startTLS(TlsSettings settings);
    // The reading switch, off at first (an accepted socket too). On, each block read is reported; off, no
    // block is, and the peer's bytes wait in the kernel until it is on again.
    void setReading(bool on);
    bool isReading() const;
    // A write of no bytes is ignored. False when the write is known to be dropped (no bytes; on the main
    // thread, a socket that takes no writes): it will never be reported. A listening socket keeps no
    // written bytes; a write to it only keeps `disconnectAfterWriting` from closing it.
    bool write(std::vector<std::uint8_t> data, long tag);
    // Refuses new reads and writes, finishes the queued writes (each reported), then closes without error.
    // A listening socket that was written to stays open.
    void disconnectAfterWriting();
    // Closes, dropping queued writes and turning reading off; reports the disconnection without error (writes
    // that went out whole before it are still reported, ahead of it). Safe from any thread. On the main
    // thread it closes inline; from another thread it never waits for the loop: from then on the socket
    // reports nothing but the disconnection, its endpoints are gone at once, and the close follows on the loop.
    void disconnect();

    bool isConnected() const;
    std::optional<std::string> connectedHost() const;
    std::uint16_t connectedPort() const;
    // The IPv4 endpoint when the socket has one, else the IPv6 one; none (and port 0) without an endpoint.
    std::optional<std::string> localHost() const;
    std::uint16_t localPort() const;
    bool isIPv4() const;
    bool isIPv6() const;

    // Makes the next `count` binds of a listener's second address fail with "address in use".
    static void failSecondBindsForTesting(int count);
    // The posts the socket layer has made to the loop (and to the pool) since the process started.
    static std::uint64_t postsForTesting();

    struct Impl;

private:
    struct Private {};

public:
    AsyncTcpSocket(Private, std::shared_ptr<Impl> impl, std::weak_ptr<AsyncTcpSocketDelegate> delegate);

private:
    friend struct Impl;
    const std::weak_ptr<AsyncTcpSocketDelegate>& delegateWeak() const { return delegate_; }

    std::shared_ptr<Impl> impl_;
    std::weak_ptr<AsyncTcpSocketDelegate> delegate_;
};

}  // namespace quenlet
