#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace quenlet {

// The listening side of a socket: one acceptor per address, all on one port, each accepting in turn. While
// the system is out of descriptors or memory it holds back and tries again, and never closes: otherwise any
// peer could stop the service by opening enough connections. Everything runs on the executor it is given.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    enum class State { Idle, Listening, Closed };

    // An accepted connection works on the listener's executor.
    struct Handlers {
        std::function<void(asio::ip::tcp::socket)> accepted;
        // Accepting cannot go on; the listener has not closed itself.
        std::function<void(const std::error_code&)> failed;
    };

    TcpListener(asio::any_io_executor executor, Handlers handlers);
    ~TcpListener();  // NOLINT(bugprone-exception-escape): only a failing reactor throws here; see the .cpp
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds every address on one port (with port 0 the first bound picks it, and the others may find it taken
    // and start over) and starts accepting. An address this machine lacks is left out while another binds, so
    // a loopback listen works where IPv6 (or IPv4) is off. On an error nothing stays bound.
    std::error_code listen(const std::vector<asio::ip::address>& addresses, std::uint16_t port);
    void close();

    State state() const { return state_; }
    std::vector<asio::ip::tcp::endpoint> localEndpoints() const;

    // Makes the next `count` binds of a second address fail with "address in use".
    static void failSecondBindsForTesting(int count);

private:
    // One listening socket with the timer that paces its retries while accepting cannot succeed.
    struct Acceptor {
        explicit Acceptor(const asio::any_io_executor& executor) : socket(executor), pause(executor) {}
        asio::ip::tcp::acceptor socket;
        asio::steady_timer pause;
    };

    std::error_code bindAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port);
    void closeAcceptors();
    void discardAcceptors();
    void acceptNext(Acceptor& acceptor);
    void pauseAccepting(Acceptor& acceptor, const std::error_code& ec);
    std::uint16_t port() const;

    asio::any_io_executor executor_;
    Handlers handlers_;
    State state_ = State::Idle;
    // Those of a closed listener stay for the handlers still under way, which find the listener closed.
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    bool starved_ = false;  // a shortage of descriptors or memory holds accepting back
};

}  // namespace quenlet
