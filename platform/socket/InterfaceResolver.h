#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlet {

// The local addresses an interface text names, and the port it carries.
struct LocalInterface {
    // True when the text names no interface: any local address, in either family.
    bool anyAddress = false;
    std::optional<asio::ip::address_v4> v4;
    std::optional<asio::ip::address_v6> v6;
    // 0 when the text gives no port, or one that is not a decimal number from 1 to 65535.
    std::uint16_t port = 0;
};

// Reads interface texts of the form "name[:port[:...]]". The name is empty (any address), "localhost" or
// "loopback" (127.0.0.1 and ::1), a network interface's name (its first IPv4 and first IPv6 address), or one
// of the machine's numeric IPv4 addresses (that address alone). Anything else names no interface, and so
// does a text that holds a NUL.
class InterfaceResolver {
public:
    static std::optional<LocalInterface> resolve(std::string_view text);

    // A listening description: as `resolve`, except that an IPv6 literal names that address alone, never
    // "any address": bare ("::1", the whole text) or in brackets, which a port may follow ("[::1]:8080").
    static std::optional<LocalInterface> resolveListening(std::string_view text);

    // The port piece alone: a decimal number from 1 to 65535, else 0.
    static std::uint16_t parsePort(std::string_view piece);
};

}  // namespace quenlet
