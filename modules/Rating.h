#pragma once

#include "platform/bridge/Module.h"

namespace quenlet {

// Script module "Rating": the system version, and the store's review prompt. Keeps no state.
class Rating : public Module {
public:
    std::vector<MethodExport> methodExports() override;

    // Answers (null, the system version text) once; a callback that cannot be called is simply not answered.
    void getVersion(const Callback& callback);
    // Passes the request on; the script gets no answer.
    void requestReview();
};

}  // namespace quenlet
