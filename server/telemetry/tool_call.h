#pragma once
// One tool call of a model answer, as spans record it.

#include <string>

namespace nimbo::telemetry {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the JSON text of the call's arguments, as the model produced it
};

}  // namespace nimbo::telemetry
