#pragma once
// The keep_alive of an Ollama request: how long the model stays loaded after
// it, as a number of seconds or a duration text ("0", "30s", "5m", "1h30m",
// "-1"), as Ollama clients send it.

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// The duration in seconds (negative: for ever); nothing for a value that is
// neither a number nor a duration text. A text without a unit counts seconds.
std::optional<double> ollama_keep_alive_seconds(const nlohmann::json& value);

}  // namespace nimbo
