#pragma once
// The rule head of a prompt-router encoder: the classification head that
// nimbarid reads from "rulehead.bin" and applies itself to the per-token
// vectors llama-server returns. Also the window such an encoder runs with and
// the classification answer built from the head's probabilities.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::llamacpp {

// Immutable once parsed; concurrent requests read it without locking.
struct RuleHead {
    int64_t width = 0;                // embedding length of the encoder (w)
    uint64_t dim = 0;                 // projection size (d), at least 1
    std::vector<float> text_weight;   // d x w, row-major: row i holds the weights of output i
    std::vector<float> text_bias;     // d
    std::vector<float> label_weight;  // d x w, row-major
    std::vector<float> label_bias;    // d
    float logit_bias = 0;             // added to every scaled similarity
    float log_scale = 0;              // natural logarithm of the similarity scale
};

// Which of the tokens sent to the child fall on each label and on the text.
struct LabelTokens {
    std::vector<std::vector<size_t>> label_tokens;  // one list of token indices per label, request order
    std::vector<size_t> text_tokens;
};

// The head of d rows that a file of `size` bytes holds for an encoder of
// `width`: the file is 4 * (d * (2w + 2) + 2) bytes of float32. Throws
// runtime_error "the encoder's embedding length is unknown, ..." for a width
// of 0 or less and "the rule head is <size> bytes, which is no head for an
// encoder of width <width>" for any other size; the arithmetic cannot
// overflow, whatever width a GGUF header claims.
uint64_t rule_head_dim(uint64_t size, int64_t width);

// Parses the whole file content: headerless little-endian float32 values,
// text weights and bias, label weights and bias, logit bias, log scale.
// Throws runtime_error for a size that is no head of this width (see
// rule_head_dim) and "the rule head contains a value that is not finite".
RuleHead parse_rule_head(const std::string& bytes, int64_t width);

// Reads and parses the head file. The size is checked against the width
// before anything is read, and exactly that many bytes are read; a missing,
// unreadable or changing file (or a directory) throws runtime_error "Could not
// read the rule head file <path>".
std::shared_ptr<const RuleHead> read_rule_head_file(const std::string& path, int64_t width);

// The context of an encoder with a rule head: 2048 when nothing (0 or less)
// was requested, else the request.
int rulehead_ctx_size(int requested);

// One projection of a head: its weight matrix (dim rows of width), bias and shape.
struct Projection {
    const std::vector<float>& weight;
    const std::vector<float>& bias;
    int64_t width;
    uint64_t dim;
};

// The listed token vectors mean-pooled, projected and scaled to unit length.
// Elements must be JSON numbers (else the JSON library's type error); an index
// past the vectors throws its out_of_range error.
std::vector<double> project_tokens(const nlohmann::json& vectors, const std::vector<size_t>& tokens,
                                   const Projection& projection);

// One probability per label, request order: the softmax of the scaled cosine
// between the projected text and each projected label. Throws runtime_error
// "llama-server returned <n> token vectors for <sent> tokens" and "llama-server
// returned a token vector of width <size> for a rule head of width <width>".
std::vector<double> score_labels(const RuleHead& head, const nlohmann::json& vectors, size_t tokens_sent,
                                 const LabelTokens& tokens);

// {"labels": {label: probability, ...}, "truncated": flag}, keeping the top_k
// most probable labels when 0 < top_k < their number (ties keep request order).
nlohmann::json labels_response(const std::vector<std::string>& labels, const std::vector<double>& probabilities,
                               int top_k, bool truncated);

}  // namespace nimbo::backends::llamacpp
