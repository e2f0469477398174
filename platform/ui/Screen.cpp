/*
 * Hands out one shared screen of 390 by 844, made on the first call.
 */
#include "platform/ui/Screen.h"

namespace quenlet {

std::shared_ptr<Screen> Screen::main() {
    static const auto screen = std::make_shared<Screen>(Rect{0, 0, 390, 844});
    return screen;
}

}  // namespace quenlet
