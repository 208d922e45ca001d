#pragma once
// Where the two model hubs are and the user's tokens for them, read from the
// environment on every call (a variable set to the empty string counts as
// unset), so a changed environment takes effect on the next request. Tokens
// are secrets: callers put them in request headers only, never in a log line
// or an error text.

#include <filesystem>
#include <string>

namespace nimbo::models {

// The built-in address of the public ModelScope hub.
inline constexpr const char* kModelScopeDefaultEndpoint = "https://modelscope.cn";

// The text without any trailing '/'.
std::string strip_trailing_slashes(std::string text);

// HF_ENDPOINT without trailing '/', else the Hugging Face descriptor's default.
std::string hf_endpoint();
// MODELSCOPE_ENDPOINT without trailing '/', else kModelScopeDefaultEndpoint.
std::string modelscope_endpoint();

// HF_TOKEN when set, else the first line of the token file; trimmed of
// blanks, tabs, CR and LF (a blank-only HF_TOKEN gives no token and the file
// is not read). Empty when there is none.
std::string hf_token();
// HF_TOKEN_PATH, else HF_HOME/token, else "token" beside the default hub
// cache directory (~/.cache/huggingface/token). The file need not exist.
std::filesystem::path hf_token_file_path();
// MODELSCOPE_API_TOKEN, else MODELSCOPE_ACCESS_TOKEN, used exactly as found.
std::string modelscope_token();

}  // namespace nimbo::models
