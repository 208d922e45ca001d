#pragma once
// The check that a loaded model is a language model, for the routes that
// only language models serve.

#include <string>

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class Router;

// True when the named loaded model (with no name, the most recently used
// one) is an LLM or none is loaded; otherwise writes the 400 refusal
// "This model does not support <operation>. Only LLM models support this
// endpoint." and answers false.
bool require_llm(const Router& router, const std::string& model, const std::string& operation,
                 httplib::Response& response);

}  // namespace nimbo
