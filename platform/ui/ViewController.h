/*
 * Keeps its view alive through a shared pointer; the view is null until setView is called.
 */
#pragma once

#include "platform/ui/View.h"

#include <memory>

namespace quenlet {

// Holds its view strongly.
class ViewController {
public:
    virtual ~ViewController() = default;

    const std::shared_ptr<View>& view() const { return view_; }
    virtual void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

private:
    std::shared_ptr<View> view_;
};

}  // namespace quenlet
