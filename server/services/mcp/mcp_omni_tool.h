#pragma once
// "nimbari_omni": one chat turn on an omni collection (recipe
// "collection.omni"), whose tool-calling loop over the collection's
// components yields the answer text and its images and speech, as MCP content
// blocks or as files in the image sandbox. Omni calls run one at a time,
// process-wide; a run that fails like a dead backend is retried once after
// the components this call loaded were unloaded.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/recipes/model_info.h"
#include "server/services/collection_orchestrator/collection_orchestrator.h"

namespace nimbo {

class McpServer;

// Runs the loop once for the chat request and the collection's record.
using OmniRun =
    std::function<CollectionOrchestrator::McpResult(const nlohmann::json& request, const ModelInfo& collection)>;

// The tool's handler over the collection orchestrator's run for MCP callers,
// for the tool call of the record.
nlohmann::json tool_omni(const McpServer& server, const nlohmann::json& arguments, const CallRecord& call);
// The handler over the given loop.
nlohmann::json run_omni_tool(const McpServer& server, const nlohmann::json& arguments, const OmniRun& run,
                             const CallRecord& call = CallRecord::none());

// ".png", ".jpg", ".mp3", ".wav" for the four types it knows, else ".bin".
std::string extension_for_mime(const std::string& mime);

}  // namespace nimbo
