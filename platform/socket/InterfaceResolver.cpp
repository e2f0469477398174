/*
 * Turns interface texts into local addresses and a port. `resolve` splits the text at its first
 * colon: an empty name means any address, "localhost" or "loopback" gives the loopback pair, and
 * any other name is looked up among the machine's addresses through getifaddrs. The piece after
 * the colon is read as the port. `resolveListening` first takes an IPv6 literal, bracketed or
 * bare, as that one address, and otherwise falls back to `resolve`. Nothing is cached, so each
 * look-up walks the system's list afresh.
 */
#include "platform/socket/InterfaceResolver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <asio/ip/address.hpp>

#include <array>
#include <cstring>
#include <memory>

namespace quenlet {
namespace {

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Called only for AF_INET entries; ntohl turns the network-order word into the host-order value
// that address_v4 takes.
asio::ip::address_v4 v4Of(const sockaddr* sa) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
}

asio::ip::address_v6 v6Of(const sockaddr* sa) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6->sin6_scope_id);
}

// A numeric IPv4 matches only if some interface holds it, and gives that address alone. A name
// takes its interface's first IPv4 and first IPv6 entries in list order, and gives nullopt when it
// has neither.
std::optional<LocalInterface> lookUp(std::string_view name) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    std::error_code ec;
    const auto numeric = asio::ip::make_address_v4(std::string(name), ec);
    const bool isNumeric = !ec;

    LocalInterface found;
    bool matched = false;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        // Entries with no address are skipped before their family is read.
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (isNumeric) {
            if (family == AF_INET && v4Of(entry->ifa_addr) == numeric) {
                found.v4 = numeric;
                return found;
            }
            continue;
        }
        if (name != entry->ifa_name) continue;
        if (family == AF_INET && !found.v4) {
            found.v4 = v4Of(entry->ifa_addr);
            matched = true;
        } else if (family == AF_INET6 && !found.v6) {
            found.v6 = v6Of(entry->ifa_addr);
            matched = true;
        }
    }
    if (!matched) return std::nullopt;
    return found;
}

}  // namespace

std::uint16_t InterfaceResolver::parsePort(std::string_view piece) {
    // Refusing more than five digits keeps the sum from overflowing. "99999" passes this check,
    // then the range test turns it, like "0" or "70000", into 0.
    if (piece.empty() || piece.size() > 5) return 0;
    unsigned value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

std::optional<LocalInterface> InterfaceResolver::resolve(std::string_view text) {
    // The system reads names and addresses up to a NUL: cut there, the text would name another interface.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The port piece ends at a second colon, so "eth0:8080:x" gives port 8080, and "eth0:" gives
    // port 0.
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    std::uint16_t port = 0;
    if (colon != std::string_view::npos) {
        const auto rest = text.substr(colon + 1);
        port = parsePort(rest.substr(0, rest.find(':')));
    }

    std::optional<LocalInterface> result;
    if (name.empty()) {
        result = LocalInterface{};
        result->anyAddress = true;
    } else if (name == "localhost" || name == "loopback") {
        result = LocalInterface{};
        result->v4 = asio::ip::address_v4::loopback();
        result->v6 = asio::ip::address_v6::loopback();
    } else {
        result = lookUp(name);
    }
    // The port is set only on success. A valid name with a bad port still resolves, with port 0.
    if (result) result->port = port;
    return result;
}

std::optional<LocalInterface> InterfaceResolver::resolveListening(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    LocalInterface result;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Only nothing or ":port" may follow the bracket, and a third colon ends the port, so
        // "[::1]:80:x" gives port 80.
        result.v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) result.port = parsePort(rest.substr(1, rest.find(':', 1) - 1));
        return result;
    }
    // Cut at its first colon, an IPv6 literal would leave an empty name, which means every address.
    if (text.find(':') != text.rfind(':')) {
        // The whole text must parse as an address. "eth0:80:x" fails here and reaches `resolve`,
        // which cuts it at the first colon.
        const auto address = asio::ip::make_address_v6(std::string(text), ec);
        if (!ec) {
            result.v6 = address;
            return result;
        }
    }
    return resolve(text);
}

}  // namespace quenlet
