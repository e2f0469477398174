#include "platform/socket/HostLookup.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quenlet {

// Shared by the look-ups and their threads; every field and every look-up's state under `mutex`. It closes
// when static destruction reaches it, which comes before the I/O pool goes (the pool exists before any
// socket looks a name up), so no answer is posted into a pool that is being destroyed.
struct HostLookup::Workers {
    std::mutex mutex;
    bool open = true;
    std::size_t live = 0;
    std::size_t abandoned = 0;
    std::deque<std::shared_ptr<HostLookup>> waiting;
    int failStarts = 0;
    Resolver resolver;

    // Starts a worker for each waiting look-up while the caps allow. A start that fails is undone; with no
    // worker left to serve them, the waiting look-ups are answered with its error.
    void staff(const std::shared_ptr<Workers>& self) {
        while (open && !waiting.empty() && live < maxWorkers && live + abandoned < maxThreads) {
            auto first = waiting.front();
            waiting.pop_front();
            first->stage_ = Stage::Running;
            ++live;
            if (const std::error_code ec = launch(self, first)) {
                --live;
                first->stage_ = Stage::Waiting;
                waiting.push_front(std::move(first));
                if (live == 0) failWaiting(ec);
                return;
            }
        }
    }

    std::error_code launch(const std::shared_ptr<Workers>& self, const std::shared_ptr<HostLookup>& first) {
        if (failStarts > 0) {
            --failStarts;
            return {EAGAIN, std::system_category()};
        }
        try {
            std::thread([self, first]() mutable { work(self, std::move(first)); }).detach();
        } catch (const std::system_error& e) {
            // std::thread reports errno in the generic category; the socket's errors read the system one.
            return {e.code().value(), std::system_category()};
        }
        return {};
    }

    void failWaiting(const std::error_code& ec) {
        for (const auto& lookup : waiting) answer(lookup, ec, {});
        waiting.clear();
    }

    void answer(const std::shared_ptr<HostLookup>& lookup, const std::error_code& ec, Endpoints endpoints) {
        lookup->stage_ = Stage::Answered;
        if (!open) return;
        asio::post(lookup->executor_, [lookup, ec, endpoints = std::move(endpoints)]() mutable {
            Completion completion;
            {
                std::lock_guard lock(lookup->workers_->mutex);
                if (lookup->stage_ != Stage::Answered) return;  // cancelled since
                completion = std::move(lookup->completion_);
            }
            if (completion) completion(ec, std::move(endpoints));
        });
    }

    // One thread: looks its first name up, then the waiting ones while it is a worker. A thread whose look-up
    // was cancelled has left the workers' count; once free it serves again only where a worker's place is open.
    static void work(const std::shared_ptr<Workers>& self, std::shared_ptr<HostLookup> lookup) {
        asio::io_context context;  // the resolver's home; resolving synchronously runs on this thread
        asio::ip::tcp::resolver system(context);
        for (;;) {
            Resolver resolver;
            {
                std::lock_guard lock(self->mutex);
                resolver = self->resolver;
            }
            std::error_code ec;
            Endpoints endpoints;
            if (resolver) {
                ec = resolver(lookup->host_, lookup->port_, endpoints);
            } else {
                const auto results = system.resolve(lookup->host_, std::to_string(lookup->port_),
                                                    asio::ip::tcp::resolver::numeric_service, ec);
                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
            }
            std::lock_guard lock(self->mutex);
            const bool wasWorker = lookup->stage_ == Stage::Running;
            if (wasWorker) {
                self->answer(lookup, ec, std::move(endpoints));
            } else {
                --self->abandoned;
            }
            lookup.reset();
            if (!self->open || self->waiting.empty() || (!wasWorker && self->live >= maxWorkers)) {
                if (wasWorker) --self->live;
                return;
            }
            if (!wasWorker) ++self->live;
            lookup = self->waiting.front();
            self->waiting.pop_front();
            lookup->stage_ = Stage::Running;
        }
    }
};

namespace {

struct WorkersHolder {
    std::shared_ptr<HostLookup::Workers> workers = std::make_shared<HostLookup::Workers>();
    ~WorkersHolder() {
        std::deque<std::shared_ptr<HostLookup>> dropped;
        std::lock_guard lock(workers->mutex);
        workers->open = false;
        dropped.swap(workers->waiting);
    }
};

std::shared_ptr<HostLookup::Workers> workers() {
    static WorkersHolder holder;
    return holder.workers;
}

}  // namespace

HostLookup::HostLookup(Private, std::shared_ptr<Workers> workers, std::string host, std::uint16_t port,
                       asio::any_io_executor executor, Completion completion)
    : workers_(std::move(workers)),
      host_(std::move(host)),
      port_(port),
      executor_(std::move(executor)),
      completion_(std::move(completion)) {}

std::optional<asio::ip::address> HostLookup::numeric(const std::string& host) {
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

std::shared_ptr<HostLookup> HostLookup::start(std::string host, std::uint16_t port, asio::any_io_executor executor,
                                              Completion completion) {
    const auto shared = workers();
    auto lookup = std::make_shared<HostLookup>(Private{}, shared, std::move(host), port, std::move(executor),
                                               std::move(completion));
    std::lock_guard lock(shared->mutex);
    if (!shared->open) return lookup;
    shared->waiting.push_back(lookup);
    shared->staff(shared);
    return lookup;
}

void HostLookup::cancel() {
    Completion released;  // its captures are destroyed after the lock is let go
    std::lock_guard lock(workers_->mutex);
    switch (stage_) {
        case Stage::Waiting: {
            auto& waiting = workers_->waiting;
            const auto found = std::find(waiting.begin(), waiting.end(), shared_from_this());
            if (found != waiting.end()) waiting.erase(found);
            break;
        }
        case Stage::Running:
            // The thread cannot be stopped inside getaddrinfo: it leaves the workers, so that a waiting look-up
            // gets a worker of its own now.
            --workers_->live;
            ++workers_->abandoned;
            workers_->staff(workers_);
            break;
        case Stage::Answered: break;
        case Stage::Cancelled: return;
    }
    stage_ = Stage::Cancelled;
    released = std::move(completion_);
}

HostLookup::Threads HostLookup::threads() {
    const auto shared = workers();
    std::lock_guard lock(shared->mutex);
    return {shared->live, shared->abandoned, shared->waiting.size()};
}

void HostLookup::failThreadStartsForTesting(int count) {
    const auto shared = workers();
    std::lock_guard lock(shared->mutex);
    shared->failStarts = count;
}

void HostLookup::resolveWithForTesting(Resolver resolver) {
    const auto shared = workers();
    Resolver previous;
    std::lock_guard lock(shared->mutex);
    previous = std::exchange(shared->resolver, std::move(resolver));
}

}  // namespace quenlet
