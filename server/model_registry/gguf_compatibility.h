#pragma once
// Two registry-side facts the inspection of a repository leans on: whether a
// hub's pipeline task belongs to a speech, audio, image, video, 3D or vision
// model rather than a text model, and the GGUF facts and pipeline task the
// Hugging Face model API reports for one repository at one revision.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::models {

// True for the 21 non-text pipeline tasks (any letter case); false for
// "text-generation", any other task and the empty text.
bool is_non_text_task(const std::string& task);

// GETs endpoint + "/api/models/<repo>[/revision/<rev>]?expand[]=gguf&expand[]=pipeline_tag"
// with the Hugging Face headers and judges the answer with
// read_gguf_compatibility_response. Transport failures pass through.
std::optional<nlohmann::json> probe_gguf_compatibility(const std::string& repo_id, const std::string& revision);

// The default hub is held to the full answer: 200 gives the document when it
// is an object whose "gguf" is an object, else throws "Hugging Face
// compatibility response is missing GGUF metadata"; a body that does not
// parse throws the parser's error; another status throws "Hugging Face
// compatibility metadata returned status <N>". A mirror may lack the
// expanded fields: 200 gives the document whatever it holds, an unparseable
// body or 400, 404, 405, 422 give nothing, another status throws as above.
std::optional<nlohmann::json> read_gguf_compatibility_response(int status, const std::string& body, bool default_hub);

}  // namespace nimbo::models
