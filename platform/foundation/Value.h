#pragma once

#include <nlohmann/json.hpp>

namespace quenlet {

// Dynamic values for call arguments, event bodies and options.
using Value = nlohmann::json;

}  // namespace quenlet
