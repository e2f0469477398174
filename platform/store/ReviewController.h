#pragma once

namespace quenlet {

// The store's review prompt. This system has no store: a request is written to the system log and
// goes no further.
class ReviewController {
public:
    static void requestReview();
};

}  // namespace quenlet
