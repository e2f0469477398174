#pragma once

#include "platform/bridge/Module.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

// The classes of script modules, registered at image load by static registrars, in registration order.
class ModuleRegistry {
public:
    struct Entry {
        std::string className;
        std::function<std::shared_ptr<Module>()> create;
    };

    static ModuleRegistry& shared();

    void add(Entry entry);
    std::vector<Entry> entries() const;
    std::optional<Entry> find(const std::string& className) const;

    template <class M>
    struct Registrar {
        explicit Registrar(const char* className) {
            shared().add(Entry{className, [] { return std::static_pointer_cast<Module>(std::make_shared<M>()); }});
        }
    };

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quenlet

// Put in the module's .cpp, inside its namespace. The module sources are linked whole, so the registrar
// survives linking.
#define QUENLET_EXPORT_MODULE(Cls) \
    static const ::quenlet::ModuleRegistry::Registrar<Cls> quenletModuleRegistrar_##Cls{#Cls};
