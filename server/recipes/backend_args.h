#pragma once
// The one tokenizer of user-supplied backend argument strings (the "*_args"
// load options), the checks of custom arguments against the flags that a
// backend manages itself, and two small JSON text helpers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {
struct ModelInfo;
}  // namespace nimbo

namespace nimbo::backends {

// Splits on spaces only; single or double quotes group (never split) and are
// dropped, or with keep_quotes wrap everything collected so far in the token.
// An unterminated quote leaves its text in the last token.
std::vector<std::string> split_command_line(const std::string& text, bool keep_quotes);

// Empty when no token's flag part (the text before the first "=") is a member
// of `reserved`; otherwise the message naming the first such flag and listing
// the reserved set in its order.
std::string check_reserved_args(const std::string& text, const std::set<std::string>& reserved);

// The flags no "*_args" text may hold, whatever the backend: they would make
// a child serve, read or write files beyond its model files, run programs of
// their own, or listen elsewhere or with another key. "--rpc" (layers on RPC
// workers the user runs) is not among them.
const std::set<std::string>& forbidden_backend_flags();

// The flags of one backend's own programs that do the same: where it listens,
// and the model, input and output files it reads or writes. `option` is an
// "*_args" load option ("sdcpp_args") or a setting of a recipe section
// ("sdcpp.args", "sdcpp.cpu_args"); the recipe is the one whose section key is
// the text before "_args" or before the ".", and the flags its row's
// `forbidden_flags`. Empty for a recipe without flags of its own.
const std::set<std::string>& recipe_forbidden_flags(const std::string& option);

// The flags that make a backend run code downloaded with a model (remote
// model code, parser plugins read from files): "--trust-remote-code" for
// every backend, or the option's recipe's `remote_code_flags` (which hold
// it too) where its row has them. Refused unless the
// admin's allow_backend_remote_code setting allows them.
const std::set<std::string>& remote_code_flags(const std::string& option);

// The flags of forbidden_backend_flags that the option's recipe lets its
// "*_args" texts hold (its row's `server_folder_flags`), each with the folder
// of the server's cache directory that the value is relative to ("slots"
// for llama.cpp's "--slot-save-path"). Empty for other recipes.
const std::map<std::string, std::string>& recipe_server_folder_flags(const std::string& option);

// Empty when `value`, given to the server-folder flag `flag` of `option`
// whose folder is `folder`, is a relative path without ".." segments ("."
// names the folder itself); otherwise the message naming the option, the
// flag with its value, and what the value may be.
std::string server_folder_refusal(const std::string& option, const std::string& flag, const std::string& folder,
                                  const std::string& value);

// The value of the flag at tokens[i]: the text after its first "=", else the
// next token, else empty.
std::string flag_value(const std::vector<std::string>& tokens, size_t i);

// The flags that make a child read a file the caller names (a chat template,
// a grammar, an adapter, a draft model ...): allowed only for a file inside
// the model's own directory.
const std::set<std::string>& file_reading_backend_flags();

// Empty when no token's flag part is forbidden (for every backend, or for the
// option's recipe, or a remote-code flag while `allow_remote_code` is false),
// the value of every server-folder flag passes server_folder_refusal, and every file a file-reading flag names (its
// value after
// "=" or the next token; comma-separated lists and "FILE:SCALE" items each) is
// an absolute path that, symbolic links resolved, lies inside one of
// `model_dirs`; otherwise the message naming the option and the first
// forbidden flag, or that flag with the file. Without model_dirs (a setting
// that holds for every model) no file flag passes.
std::string check_forbidden_args(const std::string& option, const std::string& text, bool allow_remote_code = false,
                                 const std::vector<std::string>& model_dirs = {});

// The model's own directories, for check_forbidden_args: each resolved
// checkpoint path that is a directory, else the directory holding it.
std::vector<std::string> model_file_dirs(const ModelInfo& model);

// True when the flag part of some token equals `flag` exactly.
bool has_any_flag(const std::vector<std::string>& tokens, const std::string& flag);

// An encoder's context: the requested size bounded by the trained one; the
// trained size when nothing (<= 0) was requested; the request when the trained
// size is unknown (0) or does not fit 31 bits.
int32_t clamp_encoder_ctx_size(int32_t requested, uint64_t trained);

// A number from a request or load option narrowed to 32 bits, read as the
// JSON library reads an int (a fraction cut toward zero, a boolean 0 or 1;
// null, texts, arrays and objects fail with its type error), but checked first:
// a value outside min .. max (or not finite) is an InvalidRequestException
// "<name> must be an integer from <min> to <max>", never an undefined
// conversion.
int32_t int32_request_value(const nlohmann::json& value, const std::string& name, int32_t min, int32_t max);

// A number from a request or load option as a child's 32-bit float; one whose
// magnitude exceeds the float's largest (it would become an infinity, which
// JSON writes as null), or NaN, is an InvalidRequestException "<name> must be
// a finite number within the 32-bit float range".
float float32_request_value(double value, const std::string& name);

// null and false are false, a number is true unless it is zero (NaN is true),
// every string is true (the empty one too), an array or object when it has an
// element, a binary value always.
bool is_truthy(const nlohmann::json& value);

// "label: text" when the value is truthy, else the label alone; the text is a
// string as it is, any other value its compact JSON.
std::string labeled_value_text(const std::string& label, const nlohmann::json& value);

// The members named "merge_args" or ending in "_args" of an options object.
nlohmann::json select_backend_args(const nlohmann::json& options);

}  // namespace nimbo::backends
