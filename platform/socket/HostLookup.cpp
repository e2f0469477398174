#include "platform/socket/HostLookup.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quenlet {
namespace {

struct Job {
    std::string host;
    std::uint16_t port;
    asio::any_io_executor executor;
    HostLookup::Completion completion;
};

// Shared by the workers. It closes when static destruction reaches it, which comes before the I/O pool
// goes (the pool exists before any socket looks a name up), so no answer is posted into a pool that is
// being destroyed.
struct Workers {
    std::mutex mutex;
    bool open = true;
    std::size_t running = 0;
    std::deque<Job> jobs;
};

struct WorkersHolder {
    std::shared_ptr<Workers> workers = std::make_shared<Workers>();
    ~WorkersHolder() {
        std::lock_guard lock(workers->mutex);
        workers->open = false;
        workers->jobs.clear();
    }
};

std::shared_ptr<Workers> workers() {
    static WorkersHolder holder;
    return holder.workers;
}

void work(const std::shared_ptr<Workers>& shared) {
    asio::io_context context;  // the resolver's home; resolving synchronously runs on this thread
    asio::ip::tcp::resolver resolver(context);
    for (;;) {
        Job job;
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->open || shared->jobs.empty()) {
                --shared->running;
                return;
            }
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        std::error_code ec;
        const auto results =
            resolver.resolve(job.host, std::to_string(job.port), asio::ip::tcp::resolver::numeric_service, ec);
        HostLookup::Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        std::lock_guard lock(shared->mutex);
        if (!shared->open) continue;
        asio::post(job.executor,
                   [completion = std::move(job.completion), ec, endpoints = std::move(endpoints)]() mutable {
                       completion(ec, std::move(endpoints));
                   });
    }
}

}  // namespace

std::optional<asio::ip::address> HostLookup::numeric(const std::string& host) {
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

void HostLookup::start(std::string host, std::uint16_t port, asio::any_io_executor executor, Completion completion) {
    const auto shared = workers();
    std::lock_guard lock(shared->mutex);
    if (!shared->open) return;
    shared->jobs.push_back(Job{std::move(host), port, std::move(executor), std::move(completion)});
    if (shared->running >= maxWorkers) return;
    ++shared->running;
    std::thread([shared] { work(shared); }).detach();
}

}  // namespace quenlet
