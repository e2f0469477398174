#include "platform/socket/TrustAnswer.h"

#include "platform/socket/SocketLoop.h"

namespace quenlet {

TrustAnswer::TrustAnswer(asio::any_io_executor on, std::function<void(bool)> take)
    : executor_(std::move(on)), take_(std::move(take)) {}

// Posting throws only when memory runs out, and then ending the process is the right answer.
TrustAnswer::~TrustAnswer() { give(false); }  // NOLINT(bugprone-exception-escape): see above

void TrustAnswer::give(bool yes) {
    if (given_.exchange(true)) return;
    SocketLoop::post(executor_, [take = take_, yes] { take(yes); });
}

}  // namespace quenlet
