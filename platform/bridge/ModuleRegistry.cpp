/*
 * Keeps one process-wide list of module classes behind one mutex; registrars add to it, and
 * readers get copies.
 */
#include "platform/bridge/ModuleRegistry.h"

namespace quenlet {

ModuleRegistry& ModuleRegistry::shared() {
    // A function-local static is built on first use, so a registrar running during another file's
    // static initialization still finds it.
    static ModuleRegistry registry;
    return registry;
}

void ModuleRegistry::add(Entry entry) {
    std::lock_guard lock(mutex_);
    for (auto& existing : entries_) {
        // A class registered twice keeps its first place in the order but takes the later factory.
        if (existing.className == entry.className) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

std::vector<ModuleRegistry::Entry> ModuleRegistry::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::optional<ModuleRegistry::Entry> ModuleRegistry::find(const std::string& className) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry.className == className) return entry;
    return std::nullopt;
}

}  // namespace quenlet
