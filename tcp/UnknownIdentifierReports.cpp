/*
 * Remembers which identifiers were lately reported missing, within a time window and a size bound.
 * shouldReport first drops reports older than the window, then records a new report unless the
 * identifier is still remembered or the deque is full; forget lets an identifier be reported
 * again.
 */
#include "tcp/UnknownIdentifierReports.h"

namespace quenlet {

UnknownIdentifierReports::UnknownIdentifierReports(std::size_t capacity, Clock::duration window)
    : _capacity(capacity), _window(window) {}

bool UnknownIdentifierReports::shouldReport(double id, Clock::time_point now) {
    expire(now);
    // The bound counts deque entries, stale ones included.
    if (_reported.count(id) || _order.size() >= _capacity) return false;
    _reported[id] = now;
    _order.emplace_back(id, now);
    return true;
}

void UnknownIdentifierReports::forget(double id) { _reported.erase(id); }

void UnknownIdentifierReports::expire(Clock::time_point now) {
    // Oldest first; it stops at the first report still inside the window.
    while (!_order.empty() && now - _order.front().second >= _window) {
        const auto& [id, at] = _order.front();
        // Only the entry of the identifier's latest report lets it go.
        if (const auto found = _reported.find(id); found != _reported.end() && found->second == at)
            _reported.erase(found);
        _order.pop_front();
    }
}

}  // namespace quenlet
