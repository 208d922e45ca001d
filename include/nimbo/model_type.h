#pragma once
// The kind of a model, chosen from its labels.

#include <cstdint>

namespace nimbo {

enum class ModelType : int32_t {
    llm = 0,
    embedding = 1,
    reranking = 2,
    transcription = 3,
    image = 4,
    tts = 5,
    audio_generation = 6,
    classification = 7,
    mesh = 8,
    video = 9,
    unknown = 10,
};

}  // namespace nimbo
