/*
 * Answers every review request with one line in the system log and shows nothing.
 */
#include "platform/store/ReviewController.h"

#include "platform/foundation/Log.h"

namespace quenlet {

void ReviewController::requestReview() {
    Log::system("review requested (this system has no store to show a review prompt)");
}

}  // namespace quenlet
