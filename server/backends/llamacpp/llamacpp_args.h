#pragma once
// Pure helpers of the llama-server command line: flag values found in custom
// arguments, the batch sizes of encoder models, DFlash drafts, the device kind
// of a variant, and custom-argument texts with their secrets hidden for logs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/utils/process/process_platform.h"

namespace nimbo::backends::llamacpp {

struct FlagValue {
    bool present = false;
    std::optional<int> value;  // a positive int, when the flag has one
};

struct EncoderBatchPlan {
    bool set_batch = false;   // the load adds "-b"
    bool set_ubatch = false;  // the load adds "-ub"
    int batch_size = 0;
    int max_input_tokens = 0;  // the most tokens one input may hold
};

// 1 to 9 ASCII digits with a value above 0; none otherwise ("0", "000", "-1", "12a").
std::optional<int> parse_positive_int(const std::string& text);

// The last occurrence of `flag` or `alias` as "name value" or "name=value".
FlagValue find_flag_value(const std::vector<std::string>& tokens, const std::string& flag, const std::string& alias);

// Batch sizes for an encoder whose inputs must fit one batch: the user's -b / -ub
// when given, else `default_batch`, never above the context; parallel slots
// without a unified KV cache divide the context between them.
EncoderBatchPlan encoder_batch_plan(int ctx, const std::vector<std::string>& tokens, int default_batch = 4096);

// The checkpoint's last path component (after '/', ':' or '\'), lower-cased,
// starts with "dflash-" or is "dflash.gguf".
bool is_dflash_draft(const std::string& checkpoint);

// The accelerator kind a variant's device selection must name: "vulkan" for
// "kerrow", "tessar" for "lumbrabox", the variant itself otherwise.
std::string device_kind_for_variant(const std::string& variant);

// The "ctx_size" load option as the context of the command line, read as the
// JSON library reads an integer (a fraction truncated, a boolean 0 or 1; null,
// texts, arrays and objects fail with its type error), but range-checked
// first: a number outside -1 .. 2147483647 is an InvalidRequestException
// naming the option, never an undefined conversion.
int32_t ctx_size_from_option(const nlohmann::json& value);

// The custom-argument text for a log line: the value of every secret-bearing
// flag (--api-key, --hf-token, any flag whose name ends in "key" or "token")
// replaced by "***", whether given after "=" or as the next token. Tokens are
// shown as the child receives them, those holding spaces in double quotes.
std::string redact_secret_args(const std::string& text);

// A child's custom arguments with the secrets llama-server also reads from its
// environment taken out of them: a command line is readable by every local
// user, an environment is not.
struct ChildArguments {
    std::vector<std::string> args;
    utils::EnvironmentOverrides env;
};

// The tokens without each "-hft"/"--hf-token" and its value ("--" names with
// "_" read as "-", as llama-server reads them), the last value becoming
// HF_TOKEN, which llama-server reads in the flag's place. Every other token
// stays: llama-server reads no other secret flag from its environment (and
// "--api-key" is refused in custom arguments), nor a flag written with "=";
// a flag without a value stays too.
ChildArguments move_secrets_to_environment(const std::vector<std::string>& tokens);

}  // namespace nimbo::backends::llamacpp
