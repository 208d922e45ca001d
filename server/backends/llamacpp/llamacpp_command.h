#pragma once
// The llama-server command line of one model load, built from the facts the
// load has gathered: the context the child runs with, every flag in its fixed
// order with its condition, the set of flags (and their other spellings) that
// custom arguments may not repeat, the batch sizes of encoder models, and the
// custom arguments checked against that set and appended last. Pure: no file,
// process or network access, so every row can be tested on its own.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "nimbo/model_type.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::backends::llamacpp {

// What decides the context of the command line.
struct ContextInputs {
    int32_t requested = 0;  // the "ctx_size" option
    bool systemone_encoder = false;
    uint64_t trained_context = 0;  // 0 when unknown
    bool rule_head = false;
    bool embedding = false;  // the model type is embedding
};

// The value of "--ctx-size": a decision encoder's trained context bounds the
// request, a rule-head encoder runs with 2048 unless a size was asked for, an
// embedding model gets at least 8192, or its trained context when smaller
// (embedding_context_floor). Logs the encoder changes it makes.
int32_t llamacpp_context_arg(const ContextInputs& in);

// Idle kept-alive connections the loopback client keeps to one llama-server child: more
// than the concurrent requests of any likely client, few enough to stay far
// from the descriptor limit.
inline constexpr size_t kIdleChildConnections = 64;
// "--threads-http" unless custom_args set it: a fixed HTTP thread for every
// connection the client keeps, and a few for the checks beside them.
// llama-server adds a thread past its fixed ones only while it counts none
// idle, and a burst of new connections outruns that count: a connection left
// without a thread waits until a kept one's 5 s keep-alive ends.
inline constexpr size_t kChildHttpThreads = kIdleChildConnections + 4;

struct CommandInputs {
    std::string variant;     // after the tessar channel was applied
    bool container = false;  // the variant runs in a container
    bool hf_load = false;    // llama-server downloads the weights itself
    std::string main_checkpoint;
    std::string main_path;
    std::string mmproj_path{};
    std::string draft_path{};
    std::string draft_checkpoint{};
    std::string lora_path{};
    bool dflash_label = false;  // the model carries the label "dflash"
    std::string device{};       // the device selection, empty when none
    int port = 0;
    bool debug_log = false;  // the server logs at debug or trace
    ModelType type = ModelType::Llm;
    bool rule_head = false;
    bool encoder = false;  // a decision encoder or a rule-head model
    int32_t ctx_arg = 0;
    std::string custom_args{};  // "llamacpp_args"
    bool quiet = false;         // a check of options, not a load: no info lines
    // "--threads" when custom_args set no "-t" or "--threads"; 0: none is passed.
    int threads = 0;
    // The server's cache directory: the value of a server-folder flag of
    // custom_args ("--slot-save-path") is a path inside its folder there.
    std::string cache_dir{};
};

struct Command {
    std::vector<std::string> args;  // without the program
    std::set<std::string> reserved;
    bool draft_passed = false;  // "--model-draft" was emitted
    int token_window = 0;       // most tokens one encoder input may hold; 0 for other models
    int embedding_window = 0;   // most tokens one input of an embedding model may hold; 0 for other models
    bool embeddings = false;    // "--embeddings" was emitted: the child embeds
    // The custom arguments but the server-folder flags and their values, for
    // llama-server itself to check: the folders may not be there before the load.
    std::vector<std::string> checked_args;
    // The folders the server-folder flags name, each with the ones above it
    // up to the flag's folder in cache_dir, outermost first: the load creates them.
    std::vector<std::string> server_folders;
    // The custom arguments' secrets the child reads from its environment (move_secrets_to_environment).
    utils::EnvironmentOverrides env{};
};

// The full argument vector, logging the rows a load adds unless quiet. Throws the device check's invalid_argument for a
// selection of another accelerator kind, and invalid_argument "Invalid custom
// llama-server arguments:\n" + the reserved-flag message when a custom
// argument repeats a managed flag, or the server_folder_refusal message
// after the same first line for a server-folder value that would leave its
// folder. "--host" is managed for every variant, so a child never listens
// beyond the loopback interface.
Command build_llamacpp_command(const CommandInputs& in);

}  // namespace nimbo::backends::llamacpp
