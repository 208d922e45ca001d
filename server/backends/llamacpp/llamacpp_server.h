#pragma once
// The backend of the "llamacpp" recipe: one GGUF model in a llama-server
// child on a loopback port. `load` reads the model's options and files,
// builds the child's command line (managed flags that custom arguments may
// not repeat), its environment and launch record, and waits for its health
// path; the request operations adapt each request where llama-server needs
// it, forward it, and give answers the client's model name. Classification
// runs through a rule head or a SystemOne decision model.
//
// Every member below is written only by `load`, before requests reach the
// server, except the tokenizer facts of rule-head classification, which
// ClassifyTokenState guards itself.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/llamacpp/rule_head.h"
#include "server/backends/llamacpp/rulehead_tokens.h"
#include "server/backends/wrapped_server.h"

namespace nimbo {
struct BackendServerArgs;
struct ReplyFacts;
}  // namespace nimbo

namespace nimbo::backends {

class LlamaCppServer : public WrappedServer,
                       public IEmbeddingsServer,
                       public IRerankingServer,
                       public IClassificationServer,
                       public ISystemOneServer,
                       public ISlotsServer,
                       public ITokenizerServer {
public:
    // The server "llama-server"; no I/O and no child.
    LlamaCppServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager);
    ~LlamaCppServer() override;

    // Starts the child and returns once it answers its health path. Throws
    // for a refused option, a missing file or program, a bad rule head, a
    // custom argument that repeats a managed flag ("Invalid custom
    // llama-server arguments:\n..."), or a child that does not start.
    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) override;

    // "max_completion_tokens" copied to "max_tokens", tool schemas normalised;
    // the answer under the client's model name.
    nlohmann::json chat_completion(const nlohmann::json& request, const CallRecord& call) override;
    // The same token copy, no tool normalisation.
    nlohmann::json completion(const nlohmann::json& request, const CallRecord& call) override;
    // Tool schemas normalised, no token copy.
    nlohmann::json responses(const nlohmann::json& request, const CallRecord& call) override;
    // As the three above; with `pass_on`, a 200 reply that is a JSON object
    // with no "error", that names no model or the client's, and (of a
    // completion) has "choices" comes back as the child's bytes. A request no
    // rule changes goes to the child as `text` where given.
    TextReply text_reply(TextKind kind, const nlohmann::json& request, const CallRecord& call) override;
    // Chat and responses bodies that parse get the rewrites above (chat also
    // the token copy); any other body goes to the child byte for byte.
    void forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                   bool event_stream, int timeout_seconds, const CallRecord& call,
                                   const TelemetryCallback& on_telemetry = {}) override;
    // The child's own path with its key: a chat body the rewrites above leave
    // as it is goes on as it came.
    std::optional<utils::ForwardedBody::Target> unchanged_body_target(const std::string& path) const override;

    // The child's answer; an input longer than one batch of the child holds
    // is refused first, with a 400 "context_length_exceeded" error naming its
    // token count (n_prompt_tokens), the limit (n_ctx) and which input it is
    // (input_number, from 1).
    nlohmann::json embeddings(const nlohmann::json& request, const CallRecord& call) override;
    // The child's answers, unchanged.
    nlohmann::json reranking(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json tokenize(const nlohmann::json& request, const CallRecord& call) override;
    nlohmann::json get_slots() override;
    // Throws InvalidRequestException for a negative slot id or an action
    // other than "save", "restore" and "erase"; the child's path is built
    // from those checked values only.
    nlohmann::json slots_action(int32_t slot_id, const std::string& action, const nlohmann::json& body,
                                const CallRecord& call) override;

    // A rule-head model scores the labels itself; a decision model asks the
    // child; any other model answers the "unsupported_operation" error.
    nlohmann::json classify(const nlohmann::json& request, const CallRecord& call) override;
    // The decision request of a SystemOne model, checked and marked.
    nlohmann::ordered_json systemone(const nlohmann::ordered_json& request, const CallRecord& call) override;

    // The answer with its "model" replaced by the request's, else the loaded
    // model's name; answers without "model" unchanged.
    nlohmann::json rewrite_model_field(nlohmann::json answer, const nlohmann::json& request) const;

    // Load-time facts, for the log and tests.
    int token_window() const { return token_window_; }

private:
    struct LoadPlan;

    void reset_model_state(const std::string& model_name, const ModelInfo& model);
    void load_rule_head(const std::string& model_name, const ModelInfo& model);
    // The child's command and environment; refuses a container variant, which this build cannot start.
    BackendLaunchSpec launch_spec(const LoadPlan& plan, const std::string& model_name);
    std::string client_model_name(const nlohmann::json& request) const;
    bool passes_unchanged(TextKind kind, const ReplyFacts& facts, const nlohmann::json& request) const;
    nlohmann::json classify_with_rule_head(const nlohmann::json& request, const CallRecord& call);
    nlohmann::json classify_with_decision_model(const nlohmann::json& request, const CallRecord& call);

    std::shared_ptr<const llamacpp::RuleHead> rule_head_;
    llamacpp::ClassifyTokenState token_state_;  // marker counts and label-prompt cache, locked inside
    bool is_systemone_ = false;
    std::string decision_type_;
    int64_t max_head_tokens_ = 0;
    int token_window_ = 0;
    int embedding_window_ = 0;
    bool embeds_ = false;      // the child was started with --embeddings
    std::string load_name_;    // the name load was given, when the router has recorded none
    std::string child_alias_;  // the name the child gives its model, set before it starts
};

// The factory of the "llamacpp" registry entry.

}  // namespace nimbo::backends
