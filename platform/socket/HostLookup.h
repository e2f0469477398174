#pragma once

// asio picks its aligned allocator by whether <cstdlib> was seen first; every file must agree.
#include <cstdlib>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quenlet {

// Looks host names up beside each other, each on a worker of its own, so that a name whose server never
// answers delays only the socket that asked for it. Workers are few and made on demand; past the cap, a
// look-up waits for the first free one. The answer is posted to the executor given with the look-up.
//
// Workers are detached: a look-up still running when the process ends neither delays the exit nor posts
// its answer once the I/O pool is going away.
class HostLookup {
public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    using Completion = std::function<void(std::error_code, Endpoints)>;

    static constexpr std::size_t maxWorkers = 32;

    // A numeric address, read at once: it never waits for a look-up.
    static std::optional<asio::ip::address> numeric(const std::string& host);

    static void start(std::string host, std::uint16_t port, asio::any_io_executor executor, Completion completion);
};

}  // namespace quenlet
