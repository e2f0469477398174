#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

namespace quenlet {

// Which identifiers a call (`end`, or `destroy`: one instance each) has lately reported as having no client.
// A script that answers "error" with `destroy(e.id)` would otherwise answer its own "no client found" for
// ever: each identifier is reported once, and then only logged until it is used again (a connect, a listen,
// an accepted connection) or until `window` has passed. What it remembers is bounded: at most `capacity` reports within one window;
// past that, nothing more is reported until the oldest expire, so no number of failing sockets can keep a
// loop going by pushing each other out.
class UnknownIdentifierReports {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kCapacity = 4096;
    static constexpr Clock::duration kWindow = std::chrono::seconds(10);

    explicit UnknownIdentifierReports(std::size_t capacity = kCapacity, Clock::duration window = kWindow);

    // True when `id` is to be reported now, and then remembers it; false when it was reported within the window
    // and not used since, or when the bound is reached.
    bool shouldReport(double id, Clock::time_point now);
    // `id` names a client again: a later report of it goes out.
    void forget(double id);

    std::size_t sizeForTesting() const { return _order.size(); }

private:
    void expire(Clock::time_point now);

    const std::size_t _capacity;
    const Clock::duration _window;
    // Reports in the order made; an entry whose identifier was forgotten, or reported again since, stays until it
    // expires and still counts against the bound.
    std::deque<std::pair<double, Clock::time_point>> _order;
    // The identifiers remembered, with the time of their report; keys equal as numbers (-0 is 0).
    std::map<double, Clock::time_point> _reported;
};

}  // namespace quenlet
