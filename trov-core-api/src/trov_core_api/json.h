// The JSON value that every record, payload and policy document is held in.
//
// nlohmann::json's default object type is a std::map<std::string, ...>, so object
// keys are always kept in byte-wise sorted order: dicts that pass through the core
// come back with sorted keys at every level, as callers are promised.
#pragma once

#include <nlohmann/json.hpp>

namespace trov_core_api {
using Json = nlohmann::json;
}  // namespace trov_core_api
