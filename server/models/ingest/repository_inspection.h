#pragma once
// What a remote repository offers before anything is pulled: its kind (a
// Quillon bundle, an ONNX TalvorAI model, an Omni collection or GGUF files),
// the recipe that runs it, a suggested name and labels, and its installable
// variants. It reads the listing and at most a few small files, never model
// weights, and writes nothing. A GGUF repository the shipped llama.cpp builds
// cannot run is refused with the reason.

#include <string>

#include <nlohmann/json.hpp>

namespace nimbo::models {

class ArtifactSourceBinder;

// Why llama.cpp cannot run the repository whose hub facts these are
// ("pipeline_tag", "gguf"."architecture"); empty when nothing stands against
// it. Only Hugging Face facts (an empty token counts as Hugging Face) are judged.
std::string llamacpp_incompatibility_reason(const nlohmann::json& facts, const std::string& source_token);

// Fills `result` with the inspection document of the repository `checkpoint`
// ("owner/name") on the registry `source` names. A repository the registry
// does not know sets `not_found` and leaves `result` null. Refusals of the
// content are std::invalid_argument, other failures std::runtime_error.
void inspect_repository(nlohmann::json& result, const ArtifactSourceBinder& binder, const std::string& checkpoint,
                        const std::string& source, bool& not_found);

// An object with "recipe" "collection.omni", a non-empty "components" array and a "models" array.
bool is_omni_collection_manifest(const nlohmann::json& value);

}  // namespace nimbo::models
