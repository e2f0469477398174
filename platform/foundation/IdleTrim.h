#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace quenlet {

// Gives the memory a burst of work freed back to the system once the work has stopped. The allocator keeps
// what is freed for later allocations, so a burst would otherwise leave the process at its peak size for good.
// The owner notes its work as it goes (main loop only, a counter and a compare); after enough of it, a timer
// of the main loop looks again a short while later, and once no work was noted in between it runs
// `beforeTrim` (where the owner frees what it keeps for itself) and trims the heap when enough is free. While
// work goes on the timer fires once per quiet span at most, and it is not armed at all while nothing happens.
class IdleTrim {
public:
    // Work counted before a trim is considered: small work leaves little to give back.
    static constexpr std::size_t kWorkBeforeTrim = 4096;
    // How long no work may be noted before the loop counts as idle.
    static constexpr std::chrono::milliseconds kQuiet{300};
    // Free heap bytes below which a trim is not worth its cost.
    static constexpr std::size_t kFreeBytesWorthTrim = std::size_t{4} << 20;

    explicit IdleTrim(std::function<void()> beforeTrim = nullptr);
    ~IdleTrim();
    IdleTrim(const IdleTrim&) = delete;
    IdleTrim& operator=(const IdleTrim&) = delete;

    void noteWork() {
        if (++work_ == kWorkBeforeTrim && !armed_) arm();
    }

    // Gives free heap memory back to the system now when enough is free; answers whether it trimmed.
    static bool trimHeap();
    // Makes every thread allocate from the one main heap arena, so that a trim reaches all the memory freed:
    // the allocator gives back the spare top of its main arena only, and the arenas of other threads keep
    // theirs (up to tens of MiB each after a burst). The worker threads allocate little, so they hardly
    // contend for it. Call before any worker thread allocates.
    static void shareOneArena();

private:
    void arm();
    void check();

    std::function<void()> beforeTrim_;
    asio::steady_timer timer_;
    std::size_t work_ = 0;
    std::size_t workAtArm_ = 0;
    bool armed_ = false;
};

}  // namespace quenlet
