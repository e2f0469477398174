#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

namespace quenlet {

// The loop every socket lives on (the main loop), and the posts the socket layer makes to it. Each post
// is counted, so a test or a benchmark can show what a block costs instead of guessing it.
class SocketLoop {
public:
    static asio::any_io_executor executor();

    // `where` is an executor or an execution context, as for asio::post.
    template <class Where, class Fn>
    static void post(Where&& where, Fn&& fn) {
        posts_.fetch_add(1, std::memory_order_relaxed);
        asio::post(std::forward<Where>(where), std::forward<Fn>(fn));
    }

    // Posts made since the process started.
    static std::uint64_t posts() { return posts_.load(std::memory_order_relaxed); }

    // Aborts when the caller is not on the socket's loop, in a build with thread checks (debug and sanitizer
    // builds, or -DQUENLET_THREAD_CHECKS=ON); nothing otherwise.
    static void checkThread(const char* what);

private:
    static inline std::atomic<std::uint64_t> posts_{0};
};

}  // namespace quenlet
