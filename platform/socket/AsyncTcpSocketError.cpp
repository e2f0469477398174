/*
 * Builds the Error values an AsyncTcpSocket reports, each pairing a domain, a code and a readable
 * message. `fromErrorCode` translates asio, OS, resolver and OpenSSL error codes into those
 * domains, and each remaining function builds one fixed error of the socket's own domain.
 */
#include "platform/socket/AsyncTcpSocketError.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>

#include <cstring>

namespace quenlet {

Error AsyncTcpSocketError::alreadyStarted() {
    return Error{domain, AlreadyStarted, "The socket has already been started; it connects or accepts only once.", {}};
}

Error AsyncTcpSocketError::invalidHost() {
    return Error{
        domain, InvalidHost, "Invalid host parameter: the host is missing, empty or holds a NUL character.", {}};
}

Error AsyncTcpSocketError::unknownInterface(const std::string& text) {
    return Error{
        domain, UnknownInterface, "Unknown interface: \"" + text + "\" names no local interface or address.", {}};
}

Error AsyncTcpSocketError::noAddressOfFamily() {
    return Error{
        domain, NoAddressOfFamily, "The local interface has no address of the destination's address family.", {}};
}

Error AsyncTcpSocketError::closedByPeer() {
    return Error{domain, ClosedByPeer, "The connection was closed by the peer.", {}};
}

// The limit is shown in whole MiB by integer division: a 64 MiB limit (67108864 bytes) reads "64".
// This and processSendQueueFull share the code SendQueueFull, so only the message tells the two
// bounds apart.
Error AsyncTcpSocketError::sendQueueFull(std::size_t limit) {
    return Error{domain,
                 SendQueueFull,
                 "Send queue full: more than " + std::to_string(limit / (std::size_t{1024} * 1024)) +
                     " MiB written and not yet sent; the peer is not reading.",
                 {}};
}

Error AsyncTcpSocketError::processSendQueueFull(std::size_t limit) {
    return Error{domain,
                 SendQueueFull,
                 "Send queue full: more than " + std::to_string(limit / (std::size_t{1024} * 1024)) +
                     " MiB written and not yet sent across all sockets of the process; this write would pass "
                     "that process-wide bound.",
                 {}};
}

Error AsyncTcpSocketError::endNotDelivered(Stall why, std::size_t unsent) {
    // NoProgress selects the "stopped taking" text; TooLong gets the slow-peer text.
    const std::string what = why == Stall::NoProgress ? "The peer stopped taking data after end"
                                                      : "The peer took too long to take the data written before end";
    return Error{domain, EndNotDelivered, what + ": " + std::to_string(unsent) + " bytes were not delivered.", {}};
}

Error AsyncTcpSocketError::badCertificate(const std::string& reason) {
    return Error{tlsDomain, tlsBadCertificate, "TLS bad certificate: " + reason, {}};
}

Error AsyncTcpSocketError::posix(int errnum) {
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return Error{posixDomain, errnum, text, {}};
}

Error AsyncTcpSocketError::fromErrorCode(const std::error_code& ec) {
    // End of stream is tested before any category, so it becomes ClosedByPeer whichever category
    // carries it.
    if (ec == asio::error::eof) return closedByPeer();
    const auto& category = ec.category();
    if (category == asio::error::get_system_category()) return posix(ec.value());
    if (category == asio::error::get_netdb_category() || category == asio::error::get_addrinfo_category()) {
        return Error{netdbDomain, ec.value(), ec.message(), {}};
    }
    if (category == asio::error::get_ssl_category()) {
        // An SSL-category value is OpenSSL's packed error code. ERR_reason_error_string answers
        // null for a code it cannot name, and the message then falls back to the category's text.
        const auto packed = static_cast<unsigned long>(ec.value());
        const char* reason = ::ERR_reason_error_string(packed);
        return Error{tlsDomain, ec.value(), std::string("TLS error: ") + (reason ? reason : ec.message()), {}};
    }
    // stream_truncated belongs to asio's SSL stream category rather than the SSL category above,
    // so it needs this separate equality test.
    if (ec == asio::ssl::error::stream_truncated) {
        return Error{
            tlsDomain, ec.value(), "TLS stream truncated: the peer closed the connection without a close_notify.", {}};
    }
    // Any other category keeps its own name as the domain, prefixed with "asio.".
    return Error{std::string("asio.") + category.name(), ec.value(), ec.message(), {}};
}

}  // namespace quenlet
