#include "platform/ui/Application.h"

#include <malloc.h>

int main(int argc, char** argv) {
    // Socket blocks of tens of KiB are made and freed all the time. Keeping freed memory, instead of giving
    // it back to the system and faulting it in again, keeps that cheap.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // The delegate class is named, not linked in here: the application makes it from its registration.
    return quenlet::Application::main(argc, argv, std::nullopt, "AppDelegate");
}
