#include "platform/ui/Application.h"

int main(int argc, char** argv) {
    // The delegate class is named, not linked in here: the application makes it from its registration.
    return quenlet::Application::main(argc, argv, std::nullopt, "AppDelegate");
}
