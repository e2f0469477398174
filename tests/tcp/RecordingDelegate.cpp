/*
 * Implements a SocketClientDelegate that appends each callback to a mutex-guarded list of events,
 * in call order, for tests to query afterwards. Clients reported by onConnection are held in a map
 * keyed by their id until onClose erases that id. Queries take the lock per call and return
 * copies, so a test can read them while callbacks keep arriving. Waits hand the check to
 * Queue::runMainUntil, which drives the main queue while re-evaluating the condition.
 */
#include "RecordingDelegate.h"

#include "platform/foundation/Queue.h"
#include "tcp/TcpSocketClient.h"

namespace quenlet::test {

void RecordingDelegate::record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void RecordingDelegate::onConnect(const std::shared_ptr<TcpSocketClient>& client) {
    // Fields follow Event's order (kind, id, newId, address, data, error); for "connect", newId
    // stays 0.
    record(Event{"connect", client->id(), 0, client->getAddress(), {}, {}});
}

void RecordingDelegate::onConnection(const std::shared_ptr<TcpSocketClient>& newClient, double listeningId) {
    {
        std::lock_guard lock(mutex_);
        accepted_[newClient->id()] = newClient;
    }
    // id carries the listening socket's id; newId carries the accepted client's.
    record(Event{"connection", listeningId, newClient->id(), newClient->getAddress(), {}, {}});
}

void RecordingDelegate::onData(double id, std::vector<std::uint8_t> data) {
    // Bytes are copied one for one into the string, so embedded zero bytes survive.
    record(Event{"data", id, 0, {}, std::string(data.begin(), data.end()), {}});
}

void RecordingDelegate::onClose(double id, const std::optional<Error>& error) {
    record(Event{"close", id, 0, {}, {}, error});
    // record() locks mutex_ itself and std::mutex is not recursive, so this lock must come after
    // it. Erasing an id that was never accepted, such as an outgoing client's, does nothing.
    std::lock_guard lock(mutex_);
    accepted_.erase(id);
}

void RecordingDelegate::onError(const std::shared_ptr<TcpSocketClient>& client, const Error& error) {
    record(Event{"error", client->id(), 0, {}, {}, error});
}

double RecordingDelegate::getNextId() {
    std::lock_guard lock(mutex_);
    // Post-increment: the first call answers 5000, the next 5001.
    return 5000 + counter_++;
}

std::vector<RecordingDelegate::Event> RecordingDelegate::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingDelegate::Event> RecordingDelegate::eventsOf(const std::string& kind) const {
    std::vector<Event> out;
    // Filters the copy that events() returns, so the lock is not held while filtering.
    for (auto& event : events()) {
        if (event.kind == kind) out.push_back(event);
    }
    return out;
}

int RecordingDelegate::count(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // The comparison adds as 0 or 1.
    for (const auto& event : events_) n += event.kind == kind;
    return n;
}

std::string RecordingDelegate::dataFor(double id) const {
    std::string out;
    // Joins in arrival order: "ab" then "c" under the same id gives "abc".
    for (const auto& event : eventsOf("data")) {
        if (event.id == id) out += event.data;
    }
    return out;
}

std::shared_ptr<TcpSocketClient> RecordingDelegate::accepted(double id) const {
    std::lock_guard lock(mutex_);
    const auto found = accepted_.find(id);
    // nullptr for an id never accepted or already closed.
    return found == accepted_.end() ? nullptr : found->second;
}

bool RecordingDelegate::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    return Queue::runMainUntil(done, timeout);
}

bool RecordingDelegate::waitForCount(const std::string& kind, int n, std::chrono::milliseconds timeout) const {
    // count() is re-run on each check; true once at least n events of that kind exist, false when
    // the timeout passes first.
    return waitFor([&] { return count(kind) >= n; }, timeout);
}

}  // namespace quenlet::test
