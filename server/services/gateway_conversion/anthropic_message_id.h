#pragma once
// Ids of Anthropic messages and of tool calls that arrive without one.

#include <string>

namespace nimbo {

// "msg_" + milliseconds since 1970 (UTC) + "_" + a process-wide sequence
// number, so two calls never share an id, not even within one millisecond or
// from two requests at once.
std::string make_anthropic_message_id();

}  // namespace nimbo
