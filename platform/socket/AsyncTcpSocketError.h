#pragma once

#include "platform/foundation/Error.h"

#include <asio/error_code.hpp>

#include <cstddef>
#include <string>
#include <system_error>

namespace quenlet {

// The errors an AsyncTcpSocket reports. Its own domain covers misuse and the local checks a connect or an
// accept makes at once; an OS error keeps its errno and text in the POSIX domain, a host look-up error its
// resolver code, and a TLS error its OpenSSL code.
class AsyncTcpSocketError {
public:
    static constexpr const char* domain = "AsyncTcpSocketErrorDomain";
    static constexpr const char* posixDomain = "POSIXErrorDomain";
    static constexpr const char* netdbDomain = "NetdbErrorDomain";
    static constexpr const char* tlsDomain = "TLSErrorDomain";

    enum Code : long {
        AlreadyStarted = 1,
        InvalidHost = 2,
        UnknownInterface = 3,
        NoAddressOfFamily = 4,
        ClosedByPeer = 7,
        SendQueueFull = 8,
        EndNotDelivered = 9,
    };
    // Why the wait after `end` for the peer to take the last bytes was given up.
    enum class Stall { NoProgress, TooLong };
    // The TLS alert a client sends for a server certificate it does not trust.
    static constexpr long tlsBadCertificate = 42;

    static Error alreadyStarted();
    static Error invalidHost();
    static Error unknownInterface(const std::string& text);
    static Error noAddressOfFamily();
    static Error closedByPeer();
    // More bytes waiting to be sent than a socket may hold: the peer reads too slowly, or not at all.
    static Error sendQueueFull(std::size_t limit);
    // A write past the bound on the bytes all sockets of the process may hold unsent together.
    static Error processSendQueueFull(std::size_t limit);
    // The peer stopped taking the bytes written before `end` (or took them too slowly); `unsent` were left.
    static Error endNotDelivered(Stall why, std::size_t unsent);
    static Error badCertificate(const std::string& reason);
    static Error posix(int errnum);

    // Maps an error of asio, the OS, the resolver or OpenSSL. The end of the peer's stream (and a TLS
    // close_notify) is ClosedByPeer.
    static Error fromErrorCode(const std::error_code& ec);
};

}  // namespace quenlet
