#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct ares_channeldata;
struct ares_addrinfo;

namespace quenlet {

// One host name looked up on the loop of the executor given, with the system's rules: the hosts file (a
// "localhost" it lacks still answers 127.0.0.1 and ::1), then the name servers and options of resolv.conf.
// IPv4 and IPv6 answers both come, in the order the system prefers them. The resolver is c-ares: its sockets
// are watched by the executor's reactor and its time-outs by a timer of the executor, so nothing blocks the
// loop and no thread is made.
//
// Each look-up has a resolver channel of its own, so that `cancel` takes it back whole: its queries are
// forgotten, its sockets closed, and nothing more is sent for it. A cancelled look-up costs the others nothing.
// The answer is posted to the executor, never given inside `start`, given at most once, and not at all after
// `cancel`. The look-up lasts as long as its handle: releasing the last one cancels it.
//
// `start`, `cancel`, the release and the answer all happen on the executor's thread, which must be the only
// one running it (the main loop): a resolver channel is not shared between threads.
class HostLookup : public std::enable_shared_from_this<HostLookup> {
public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    using Completion = std::function<void(std::error_code, Endpoints)>;

    // A numeric address, read at once: it never waits for a look-up.
    static std::optional<asio::ip::address> numeric(const std::string& host);

    // Never throws for a resolver that cannot be set up; that failure comes as the answer. A failed look-up
    // answers with an asio netdb error, as getaddrinfo's would read: host_not_found for a name that does not
    // exist (or has no address), host_not_found_try_again when no name server answered in time.
    [[nodiscard]] static std::shared_ptr<HostLookup> start(std::string host, std::uint16_t port,
                                                           asio::any_io_executor executor, Completion completion);

    // No answer comes after this; the completion is released and the resolver channel closed at once.
    void cancel();

    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Look-ups whose resolver channel is open, in the whole process.
    static std::size_t underWay();

    // What tests point the resolver at instead of the system's: name servers ("127.0.0.1:5353,[::1]:5353")
    // and a hosts file. An empty field is the system's again.
    struct TestSettings {
        std::string servers;
        std::string hostsFile;
    };
    static void useForTesting(TestSettings settings);

private:
    struct Private {};
    struct Watch;
    enum class Stage { Running, Answered, Done };

public:
    HostLookup(Private, std::string host, std::uint16_t port, asio::any_io_executor executor, Completion completion);

private:
    void begin();
    // Runs one call into the resolver, then ends the look-up if that answered it, or sets the timer anew.
    template <class Call>
    void drive(Call&& call);
    void answer(std::error_code ec, Endpoints endpoints);
    void close();
    void setTimer();
    void watch(int fd, bool read, bool write);
    void arm(const std::shared_ptr<Watch>& watch);
    void await(const std::shared_ptr<Watch>& watch, bool forWrite);
    void onReady(const std::shared_ptr<Watch>& watch, bool forWrite);

    static void onSocketState(void* data, int fd, int readable, int writable);
    static void onAddresses(void* arg, int status, int timeouts, ares_addrinfo* result);

    std::string host_;
    std::uint16_t port_;
    asio::any_io_executor executor_;
    Completion completion_;
    Stage stage_ = Stage::Running;
    ares_channeldata* channel_ = nullptr;
    bool closing_ = false;
    std::error_code watchError_;
    asio::steady_timer timer_;
    std::map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace quenlet
