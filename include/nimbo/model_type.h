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

// "llm", "embedding", "reranking", "transcription", "image", "tts",
// "audio-generation", "classification", "mesh", "video"; "unknown" otherwise.
inline const char* model_type_to_string(ModelType type) {
    switch (type) {
    case ModelType::Llm:
        return "llm";
    case ModelType::Embedding:
        return "embedding";
    case ModelType::Reranking:
        return "reranking";
    case ModelType::Transcription:
        return "transcription";
    case ModelType::Image:
        return "image";
    case ModelType::Tts:
        return "tts";
    case ModelType::AudioGeneration:
        return "audio-generation";
    case ModelType::Classification:
        return "classification";
    case ModelType::Mesh:
        return "mesh";
    case ModelType::Video:
        return "video";
    default:
        return "unknown";
    }
}

}  // namespace nimbo
