#pragma once
// A model's kind from its labels: the one rule every part of the server uses.

#include <string>
#include <vector>

#include "nimbo/model_type.h"

namespace nimbo {

// True, with the type in `type`, when a label decides it: any "chat" label
// gives Llm; else the first label among "embeddings"/"embedding",
// "reranking", "transcription", "image", "tts", "audio-generation",
// "classification"/"classifier", "3d" (Mesh) and "video". False leaves
// `type` unchanged.
bool try_model_type_from_labels(const std::vector<std::string>& labels, ModelType& type);

// The type a label decides, or Llm when none does.
ModelType model_type_from_labels(const std::vector<std::string>& labels);

}  // namespace nimbo
