/*
 * Works out the names the script sees: an export's name from its given name or its signature, and
 * a module's from its own name or its class name.
 */
#include "platform/bridge/Module.h"

namespace quenlet {
namespace {

std::string trim(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string MethodExport::resolvedName() const {
    if (!scriptName.empty()) return scriptName;
    const std::string_view sig = signature;
    // With no colon, find gives npos and substr takes the whole signature; " send : (id)" becomes
    // "send".
    return trim(sig.substr(0, sig.find(':')));
}

std::string Module::scriptName(const Module& module, std::string_view className) {
    if (auto name = module.moduleName(); !name.empty()) return name;
    // Only a leading "RCT" is dropped: "RCTTiming" becomes "Timing", and a class name without it
    // stays whole.
    if (className.substr(0, 3) == "RCT") className.remove_prefix(3);
    return std::string(className);
}

}  // namespace quenlet
