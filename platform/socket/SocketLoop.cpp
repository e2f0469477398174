/*
 * Supplies sockets the main context's executor and guards socket calls against running off the
 * main thread.
 */
#include "platform/socket/SocketLoop.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"

#include <cstdlib>
#include <string>

namespace quenlet {

asio::any_io_executor SocketLoop::executor() { return Queue::mainContext().get_executor(); }

void SocketLoop::checkThread([[maybe_unused]] const char* what) {
#ifdef QUENLET_THREAD_CHECKS
    // Any other thread logs the call's name, then aborts.
    if (Queue::isMainThread()) return;
    Log::system(std::string("AsyncTcpSocket::") + what + " called off the socket's loop");
    std::abort();
#endif
}

}  // namespace quenlet
