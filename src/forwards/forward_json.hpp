// Forwards as the admin API writes them: one JSON object each, with the members of the request
// that made it (listen with the port bound) and its id.
#pragma once

#include <vector>

#include "common/json_writer.hpp"
#include "forwards/forward_registry.hpp"

namespace tamrinet::forwards {

common::jsonObjectWriter forwardObject(const forwardRecord& record);
// {"forwards":[...]}
common::jsonObjectWriter forwardList(const std::vector<forwardRecord>& records);

}  // namespace tamrinet::forwards
