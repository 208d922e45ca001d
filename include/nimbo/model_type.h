#pragma once
// The kind of a model, chosen from its labels.

#include <cstdint>

namespace nimbo {

enum class ModelType : int32_t {
    Llm = 0,
    Embedding = 1,
    Reranking = 2,
    Transcription = 3,
    Image = 4,
    Tts = 5,
    AudioGeneration = 6,
    Classification = 7,
    Mesh = 8,
    Video = 9,
    Unknown = 10,
};

}  // namespace nimbo
