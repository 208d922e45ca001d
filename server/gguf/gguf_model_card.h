#pragma once
// The facts of a GGUF file that describe the model to a person or a client:
// its architecture, trained context, parameter count, quantisation and chat
// template. Read on demand in one pass over the header and the tensor table,
// never the tensor data; every length and count is bounded by the file.

#include <cstdint>
#include <optional>
#include <string>

namespace nimbo::backends::llamacpp {

struct GgufModelCard {
    std::string architecture;     // "general.architecture"
    int64_t context_length = 0;   // "<architecture>.context_length"; 0 when absent
    int64_t parameter_count = 0;  // "general.parameter_count", else the elements of every tensor
    int64_t file_type = -1;       // "general.file_type" (llama.cpp's numbering); -1 when absent
    int64_t quantization_version = 0;
    std::string chat_template;  // "tokenizer.chat_template"
};

// Nothing when the file cannot be read or is no whole GGUF header.
std::optional<GgufModelCard> read_gguf_model_card(const std::string& path);

// The name of a "general.file_type" value, such as "Q4_K_M" or "F16"; "" for an unknown one.
std::string gguf_file_type_name(int64_t file_type);

// A parameter count as a short figure: "494.03M", "8.03B", "4.17M", "900"; "" for 0.
std::string gguf_parameter_size(int64_t count);

}  // namespace nimbo::backends::llamacpp
