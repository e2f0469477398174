#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quenlet {

// One host name looked up off the loop, with the system's rules (getaddrinfo: hosts file, resolver settings).
// Look-ups run beside each other, each on a worker of its own, so that a name whose server never answers
// delays only the socket that asked for it. Workers are few and made on demand; past the cap, a look-up
// waits for the first free one. The answer is posted to the executor given with the look-up, never given
// inside `start`, and given at most once.
//
// A cancelled look-up costs the others nothing: a queued one is dropped unrun; a running one cannot be
// stopped (getaddrinfo has no cancel), so its thread leaves the workers' count at once, finishes on its
// own and drops the answer. Such threads are bounded too, so that connecting and cancelling in a loop
// cannot make threads without end.
//
// A worker that cannot be started (the process is at its thread limit) is undone, and when no worker is
// left to serve the waiting look-ups, each is answered with that error.
//
// Workers are detached: a look-up still running when the process ends neither delays the exit nor posts
// its answer once the I/O pool is going away.
class HostLookup : public std::enable_shared_from_this<HostLookup> {
public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    using Completion = std::function<void(std::error_code, Endpoints)>;
    using Resolver = std::function<std::error_code(const std::string& host, std::uint16_t port, Endpoints&)>;

    // Workers serving look-ups at once.
    static constexpr std::size_t maxWorkers = 32;
    // All look-up threads: the workers and the threads still inside a cancelled look-up.
    static constexpr std::size_t maxThreads = 4 * maxWorkers;

    struct Threads {
        std::size_t workers = 0;    // counted against maxWorkers
        std::size_t abandoned = 0;  // still inside a cancelled look-up
        std::size_t waiting = 0;    // look-ups queued for a worker
        bool operator==(const Threads&) const = default;
    };

    // A numeric address, read at once: it never waits for a look-up.
    static std::optional<asio::ip::address> numeric(const std::string& host);

    // Never throws for a thread that cannot start; that failure comes as the answer.
    static std::shared_ptr<HostLookup> start(std::string host, std::uint16_t port, asio::any_io_executor executor,
                                             Completion completion);

    // No answer comes after this, from a call on the look-up's executor; the completion is released.
    void cancel();

    static Threads threads();

    // The next `count` worker starts fail as at the process's thread limit.
    static void failThreadStartsForTesting(int count);
    // Looks names up with `resolver` instead of the system; an empty one restores the system's.
    static void resolveWithForTesting(Resolver resolver);

    struct Workers;

private:
    struct Private {};

public:
    HostLookup(Private, std::shared_ptr<Workers> workers, std::string host, std::uint16_t port,
               asio::any_io_executor executor, Completion completion);

private:
    enum class Stage { Waiting, Running, Answered, Cancelled };

    friend struct Workers;

    // Guarded by the workers' mutex.
    std::shared_ptr<Workers> workers_;
    std::string host_;
    std::uint16_t port_;
    asio::any_io_executor executor_;
    Completion completion_;
    Stage stage_ = Stage::Waiting;
};

}  // namespace quenlet
