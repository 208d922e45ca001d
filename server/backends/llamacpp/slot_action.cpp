#include "server/backends/llamacpp/slot_action.h"

#include "server/service_errors.h"

namespace nimbo::backends::llamacpp {

std::string slot_action_path(int64_t slot_id, const std::string& action) {
    if (slot_id < 0)
        throw InvalidRequestException("slot id must be a non-negative integer, got " + std::to_string(slot_id));
    // Compared whole, so nothing else can reach the child's query string.
    if (action != "save" && action != "restore" && action != "erase")
        throw InvalidRequestException("slot action must be one of save, restore, erase");
    return "/slots/" + std::to_string(slot_id) + "?action=" + action;
}

}  // namespace nimbo::backends::llamacpp
