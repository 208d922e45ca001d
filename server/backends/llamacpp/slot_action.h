#pragma once
// The child path of a llama-server slot action, built only from checked
// values: the slot id a non-negative integer, the action one of "save",
// "restore" and "erase". Anything else is the caller's error.

#include <cstdint>
#include <string>

namespace nimbo::backends::llamacpp {

// "/slots/" + id + "?action=" + action; throws InvalidRequestException (a 400
// for the client) naming the bad value.
std::string slot_action_path(int64_t slot_id, const std::string& action);

}  // namespace nimbo::backends::llamacpp
