/*
 * Works out from a repository's file listing what kind of model it holds and suggests how to
 * register it. The listing is fetched once into an Inspection, and the kinds are then tried in a
 * fixed order: Quillon bundle, ONNX model, collection manifest, GGUF variants. The first that
 * matches fills the result document and ends the search, so a change to the order changes how
 * mixed repositories are classified. A GGUF repository must also pass the llama.cpp compatibility
 * check. A repository that does not exist is reported through a flag, other failures as
 * exceptions.
 */
#include "server/models/ingest/repository_inspection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "server/gguf/gguf_variants.h"
#include "server/model_registry/gguf_compatibility.h"
#include "server/model_registry/registry_errors.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/recipes/quillon_bundle.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/http/http_client.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/text/text.h"

using nlohmann::json;

namespace nimbo::models {
namespace {

// The GGUF architectures the shipped llama.cpp server builds accept, in byte order.
constexpr std::array<std::string_view, 179> kLlamacppArchitectures = {"afmoe",
                                                                      "apertus",
                                                                      "arcee",
                                                                      "arctic",
                                                                      "arwkv7",
                                                                      "baichuan",
                                                                      "bailingmoe",
                                                                      "bailingmoe2",
                                                                      "bailingmoe3",
                                                                      "beam",
                                                                      "bert",
                                                                      "bitnet",
                                                                      "bloom",
                                                                      "chameleon",
                                                                      "chatglm",
                                                                      "clef",
                                                                      "clover_moe",
                                                                      "codeshell",
                                                                      "cogvlm",
                                                                      "cohere2",
                                                                      "cohere2moe",
                                                                      "command-r",
                                                                      "dbrx",
                                                                      "deci",
                                                                      "deepseek",
                                                                      "deepseek2",
                                                                      "deepseek2-ocr",
                                                                      "deepseek32",
                                                                      "deepseek4",
                                                                      "deepseek41",
                                                                      "dflash",
                                                                      "domynedge",
                                                                      "dots1",
                                                                      "dots3note",
                                                                      "dream",
                                                                      "eagle3",
                                                                      "ernie4_5",
                                                                      "ernie4_5-moe",
                                                                      "eurobert",
                                                                      "exaone",
                                                                      "exaone-moe",
                                                                      "exaone4",
                                                                      "falcon",
                                                                      "falcon-h1",
                                                                      "flint",
                                                                      "gemma",
                                                                      "gemma-embedding",
                                                                      "gemma-embedding2",
                                                                      "gemma2",
                                                                      "gemma3",
                                                                      "gemma3n",
                                                                      "gemma4",
                                                                      "gemma4-assistant",
                                                                      "glm-dsa",
                                                                      "glm4",
                                                                      "glm4moe",
                                                                      "glm5-next",
                                                                      "gpt-oss",
                                                                      "gpt2",
                                                                      "gptj",
                                                                      "gptneox",
                                                                      "granite",
                                                                      "granite_swa",
                                                                      "granitehybrid",
                                                                      "granitemoe",
                                                                      "graniteswitch",
                                                                      "grok",
                                                                      "grovemoe",
                                                                      "hrm_text",
                                                                      "hunyuan-dense",
                                                                      "hunyuan-moe",
                                                                      "hunyuan_vl",
                                                                      "hy_v3",
                                                                      "hy_v4",
                                                                      "inkling2",
                                                                      "inkling2_loop",
                                                                      "internlm2",
                                                                      "jais",
                                                                      "jais2",
                                                                      "jamba",
                                                                      "jina-bert-v2",
                                                                      "jina-bert-v3",
                                                                      "k2-horizon",
                                                                      "kimi-k3",
                                                                      "kimi-k31",
                                                                      "kimi-linear",
                                                                      "kokoro",
                                                                      "kolibri1",
                                                                      "laguna",
                                                                      "lfm2",
                                                                      "lfm2moe",
                                                                      "lfm3",
                                                                      "limite",
                                                                      "llada",
                                                                      "llada-moe",
                                                                      "llama",
                                                                      "llama-embed",
                                                                      "llama4",
                                                                      "maincoder",
                                                                      "maion-coder",
                                                                      "mamba",
                                                                      "mamba2",
                                                                      "maple",
                                                                      "mellum",
                                                                      "metis16",
                                                                      "mimo2",
                                                                      "minicpm",
                                                                      "minicpm3",
                                                                      "minimax-01",
                                                                      "minimax-m2",
                                                                      "minimax-m3",
                                                                      "mistral-large4",
                                                                      "mistral3",
                                                                      "mistral4",
                                                                      "modern-bert",
                                                                      "moshi",
                                                                      "mpt",
                                                                      "muse-glimmer",
                                                                      "muse-spark",
                                                                      "nanbeige",
                                                                      "nemotron",
                                                                      "nemotron_h",
                                                                      "nemotron_h_moe",
                                                                      "neo-bert",
                                                                      "nomic-bert",
                                                                      "nomic-bert-moe",
                                                                      "olmo",
                                                                      "olmo2",
                                                                      "olmoe",
                                                                      "openelm",
                                                                      "orion",
                                                                      "paddleocr",
                                                                      "pangu-embedded",
                                                                      "phi2",
                                                                      "phi3",
                                                                      "phimoe",
                                                                      "plamo",
                                                                      "plamo2",
                                                                      "plamo3",
                                                                      "plm",
                                                                      "pockettts",
                                                                      "qwen",
                                                                      "qwen2",
                                                                      "qwen2moe",
                                                                      "qwen2vl",
                                                                      "qwen3",
                                                                      "qwen35",
                                                                      "qwen35moe",
                                                                      "qwen3moe",
                                                                      "qwen3next",
                                                                      "qwen3tts",
                                                                      "qwen3vl",
                                                                      "qwen3vlmoe",
                                                                      "qwen4exp",
                                                                      "refact",
                                                                      "ricursive",
                                                                      "rnd1",
                                                                      "rwkv6",
                                                                      "rwkv6qwen2",
                                                                      "rwkv7",
                                                                      "seed_oss",
                                                                      "sensenova_u1",
                                                                      "smallthinker",
                                                                      "smollm3",
                                                                      "spark2_5",
                                                                      "stablelm",
                                                                      "starcoder",
                                                                      "starcoder2",
                                                                      "step35",
                                                                      "t5",
                                                                      "t5encoder",
                                                                      "talkie",
                                                                      "tiny-voca",
                                                                      "vllm-decision2",
                                                                      "wavtokenizer-dec",
                                                                      "xing4_0",
                                                                      "xverse",
                                                                      "zaya1",
                                                                      "zonos3"};

// Both limits are applied twice: to the listed size before a request is made, and to the response
// body. The second is needed because a file listed without a size counts as 0 bytes and passes the
// first.
constexpr uint64_t kBundleFileLimit = 8388608;  // 8 MiB
constexpr uint64_t kManifestLimit = 5242880;    // 5 MiB

// True for an empty string as well, so a blank and an empty architecture are treated alike. The
// unsigned char parameter is needed because isspace is undefined for negative char values, which
// bytes outside ASCII can have.
bool only_space(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Exact and case-sensitive, so the file names that mark a repository kind must match to the
// letter: "Model.json" does not count as "model.json".
bool contains_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the order of first insertion and adds no duplicate, so labels found from file names and
// from the repository name can overlap without harm.
void add_label(std::vector<std::string>& labels, const std::string& label) {
    if (!contains_name(labels, label)) labels.push_back(label);
}

std::vector<std::string> recipe_labels(const std::string& recipe) {
    std::vector<std::string> labels;
    backends::add_recipe_labels(labels, recipe);
    return labels;
}

// The draft_file key is present only when the variant has a draft, so a reader must test for it;
// the other five keys are written in every case, with the defaults of whatever the caller did not
// set.
json variant_json(const GgufVariant& variant) {
    json document = {{"name", variant.name},
                     {"primary_file", variant.primary_file},
                     {"files", variant.files},
                     {"sharded", variant.sharded},
                     {"size_bytes", variant.size_bytes}};
    if (!variant.draft_file.empty()) document["draft_file"] = variant.draft_file;
    return document;
}

// The listing and what the inspection reads from it.
struct Inspection {
    // The repository id as the caller gave it; it goes into requests, error messages and the
    // result.
    std::string checkpoint;
    RegistryId registry;
    std::unique_ptr<FetchableRepository> repo;
    RepoListing listing;
    // Copied from the repository after the listing has succeeded; get() sends them, so they must
    // be set before the first file is read.
    utils::HttpHeaders headers;
    // The three values below are filled in one pass over the listing and leave directories out.
    // With a.gguf of 4000 bytes, b.json without a size and one directory, names holds two entries,
    // sizes one, and listed_total is 4000.
    std::vector<std::string> names;
    std::vector<std::pair<std::string, uint64_t>> sizes;
    uint64_t listed_total = 0;

    // A result of 0 means that the size is unknown or the file is not listed, as files with size 0
    // are not entered in sizes. A caller that checks a limit with it must still cap the download
    // itself.
    uint64_t listed_size(const std::string& file) const {
        for (const auto& [name, size] : sizes)
            if (name == file) return size;
        return 0;
    }

    // Reads one file at the revision that was listed, so that contents and listing belong
    // together. A status other than 200 throws with the file name and the code; a body over the
    // limit throws HttpResponseTooLargeException, which the manifest branch turns into its own
    // message.
    utils::HttpResponse get(const std::string& file, size_t limit) const {
        const std::string url = repo->download_url(
            {.repo_id = checkpoint, .revision = listing.revision, .commit_is_sha = false, .file = file});
        utils::GetOptions options;
        options.headers = headers;
        options.max_body_bytes = limit;
        utils::HttpResponse response = utils::HttpClient::get(url, options);
        if (response.status_code != 200)
            throw std::runtime_error("Failed to read '" + file + "' from repository " + checkpoint + " (HTTP " +
                                     std::to_string(response.status_code) + ")");
        return response;
    }

    // A bundle file listed with 9000000 bytes exceeds the limit of 8388608 and is refused without
    // a request. One listed without a size gets as far as get(), where the same limit caps the
    // body.
    json read_bundle_json(const std::string& file) const {
        if (listed_size(file) > kBundleFileLimit)
            throw std::runtime_error("'" + file + "' in repository " + checkpoint +
                                     " is too large to be a Quillon bundle file");
        return utils::parse_json_string(get(file, kBundleFileLimit).body);
    }
};

// What an inspection suggests registering the repository as.
struct Suggestion {
    // The recipe the model would be registered under; repo_kind names the kind of repository that
    // led to it, and the two can differ, as with "llamacpp" and "gguf".
    std::string recipe;
    std::string repo_kind;
    std::string name;
    std::vector<std::string> labels;
};

// Gives the kinds of repository one set of keys, so a reader finds the three lists present, if
// empty, whichever branch ran. The callers push into "variants", which therefore has to start as
// an array; a null or missing list would change the shape of the result.
json base_document(const Inspection& in, const Suggestion& suggestion) {
    return {{"checkpoint", in.checkpoint},       {"source", registry_token(in.registry)},
            {"recipe", suggestion.recipe},       {"repo_kind", suggestion.repo_kind},
            {"suggested_name", suggestion.name}, {"suggested_labels", suggestion.labels},
            {"mmproj_files", json::array()},     {"draft_files", json::array()},
            {"variants", json::array()}};
}

}  // namespace

// An empty string means no objection, which is also the answer when the facts are missing or come
// from a registry other than Hugging Face. The task is tested before the GGUF metadata, so a
// repository that fails both is reported by its task.
std::string llamacpp_incompatibility_reason(const json& facts, const std::string& source_token) {
    const std::string token = utils::to_lower(source_token);
    // An empty token is treated like the two Hugging Face spellings; with another registry the
    // facts are not judged at all.
    if (!token.empty() && token != "huggingface" && token != "hf") return {};
    if (!facts.is_object()) return {};
    if (const auto tag = facts.find("pipeline_tag");
        tag != facts.end() && tag->is_string() && is_non_text_task(tag->get<std::string>()))
        return "repository task '" + tag->get<std::string>() + "' requires a different backend";
    const auto gguf = facts.find("gguf");
    // A missing "gguf" object is no objection, but one that is present without a usable
    // architecture is. So {} passes, while {"gguf": {}} gives the reason below.
    if (gguf == facts.end() || !gguf->is_object()) return {};
    const auto architecture = gguf->find("architecture");
    if (architecture == gguf->end() || !architecture->is_string() || only_space(architecture->get<std::string>()))
        return "GGUF metadata does not declare a model architecture";
    const std::string name = architecture->get<std::string>();
    // The binary search relies on the byte order of the table: a name inserted out of order can be
    // missed and its models refused. The match is exact, so "llama" is found and "Llama" is not.
    if (!std::binary_search(kLlamacppArchitectures.begin(), kLlamacppArchitectures.end(), std::string_view(name)))
        return "GGUF architecture '" + name + "' is not supported by Nimbari's shipped llama.cpp backends";
    return {};
}

// Answers false for malformed input instead of throwing. The object test comes first because
// value() throws on other types, and a missing recipe becomes null, which fails the string test.
bool is_omni_collection_manifest(const json& value) {
    if (!value.is_object()) return false;
    const json recipe = value.value("recipe", json());
    // Each contains() stands before its operator[], since reading an absent key of a const object
    // is undefined. "components" must hold at least one entry, while "models" may be an empty
    // array: a collection can name components without defining them inline.
    return recipe.is_string() && backends::is_omni_recipe(recipe.get<std::string>()) && value.contains("components") &&
           value["components"].is_array() && !value["components"].empty() && value.contains("models") &&
           value["models"].is_array();
}

void inspect_repository(json& result, const ArtifactSourceBinder& binder, const std::string& checkpoint,
                        const std::string& source, bool& not_found) {
    // Both outputs are reset before anything can throw, so the caller does not see values from an
    // earlier call. When the repository is not found, result stays null and not_found is true.
    not_found = false;
    result = nullptr;
    // Asks for a slash and nothing more; the form of the two parts is left to the registry.
    if (checkpoint.empty() || checkpoint.find('/') == std::string::npos)
        throw std::runtime_error("checkpoint must be a repository id of the form 'owner/name'");
    Inspection in;
    in.checkpoint = checkpoint;
    in.registry = parse_registry_id(source);
    in.repo = binder.repository_for(ArtifactRef{.host = in.registry.token, .repository = checkpoint}, {});
    try {
        in.listing = in.repo->list_files(checkpoint, "", {});
    } catch (const RegistryNotFoundError&) {
        not_found = true;
        return;
    }
    in.headers = in.repo->request_headers();
    bool has_gguf = false;
    bool has_onnx = false;
    bool has_genai_config = false;
    for (const RepoFile& file : in.listing.files) {
        if (file.is_directory) continue;
        in.names.push_back(file.path);
        // A size of 0 is taken as not stated, so the file stays in names but out of sizes, and
        // listed_total is a lower bound when sizes are missing.
        if (file.size != 0) {
            in.sizes.emplace_back(file.path, file.size);
            in.listed_total += file.size;
        }
        // Extensions are matched without regard to case, so "Model.GGUF" counts as a GGUF file;
        // the path stored in names keeps its original spelling.
        const std::string lower = utils::to_lower(file.path);
        has_gguf = has_gguf || lower.ends_with(".gguf");
        has_onnx = has_onnx || lower.ends_with(".onnx");
        // The config may lie at the root or in a subdirectory. "/genai_config.json" is 18
        // characters long, so the size test asks for at least one character before the slash:
        // "cpu/genai_config.json" with 21 characters matches, "my_genai_config.json" does not.
        has_genai_config = has_genai_config || lower == "genai_config.json" ||
                           (lower.size() > 18 && lower.ends_with("/genai_config.json"));
    }
    // The part after the last slash: "acme/foo-GGUF" suggests "foo-GGUF", and the collection
    // manifest looked for further down is then "foo-GGUF.json".
    const std::string suggested = checkpoint.substr(checkpoint.rfind('/') + 1);
    const std::string manifest_name = suggested + ".json";

    // Tried first, and both files are required: a model.json alone does not make a bundle, and the
    // repository goes on to the next kinds. Once both are there, an error ends the inspection and
    // no other kind is tried.
    if (contains_name(in.names, "model.json") && contains_name(in.names, "model.json.lock")) {
        if (in.registry.token != hugging_face_registry().token)
            throw std::runtime_error("Quillon bundles download from Hugging Face only");
        const json card = in.read_bundle_json("model.json");
        const json lock = in.read_bundle_json("model.json.lock");
        // The return value is not used; the call stands here so that a card and lock that cannot
        // be parsed as a bundle end the inspection before a suggestion is built from them.
        backends::quillon::parse_quillon_bundle(card, lock);
        // The info file is optional. Without it the labels are derived from a null document and
        // the name.
        const json info = contains_name(in.names, "info.json") ? in.read_bundle_json("info.json") : json(nullptr);
        const std::string name = backends::quillon::quillon_suggested_name(checkpoint, card);
        // The lock accounts for the files it names, and the listing for those in the repository
        // itself. A lock of 3000000000 bytes with 5000000 listed bytes gives 3005000000, reported
        // below as a size of 3.005, in units of 1e9 bytes.
        const uint64_t total =
            static_cast<uint64_t>(backends::quillon::quillon_lock_size_bytes(lock)) + in.listed_total;
        result = base_document(in, {.recipe = "quillon",
                                    .repo_kind = "quillon",
                                    .name = name,
                                    .labels = backends::quillon::quillon_suggested_labels(info, name)});
        result["variants"].push_back(
            variant_json({.name = "default", .primary_file = "model.json", .files = in.names, .size_bytes = total}));
        result["size"] = static_cast<double>(total) / 1e9;
        return;
    }
    // A single GGUF file in the repository rules this branch out, so a repository that offers both
    // formats is treated as GGUF. An ONNX file without the config does not match either and falls
    // through to the later checks.
    if (!has_gguf && has_onnx && has_genai_config) {
        result = base_document(in, {.recipe = "talvorai-llm",
                                    .repo_kind = "onnx-talvorai",
                                    .name = suggested,
                                    .labels = recipe_labels("talvorai-llm")});
        result["variants"].push_back(variant_json({.name = "default",
                                                   .primary_file = "genai_config.json",
                                                   .files = in.names,
                                                   .sharded = in.names.size() >= 2,
                                                   .size_bytes = in.listed_total}));
        return;
    }
    // The manifest is recognised by its name, which must equal the last part of the repository id.
    // From here on a file of that name is expected to be a manifest: if it is not, the inspection
    // throws and does not fall through to the GGUF check.
    if (!has_gguf && contains_name(in.names, manifest_name)) {
        const std::string too_large = "Repository " + checkpoint + " contains '" + manifest_name +
                                      "' but it is too large to be a Nimbari Omni collection manifest";
        // A listed size of 6000000 exceeds 5242880 and is refused without a request; an unknown
        // size reads as 0 and passes on to the capped download.
        if (in.listed_size(manifest_name) > kManifestLimit) throw std::invalid_argument(too_large);
        // The cap holds whatever size the listing claims.
        utils::HttpResponse response;
        try {
            response = in.get(manifest_name, kManifestLimit);
        } catch (const utils::HttpResponseTooLargeException&) {
            // The same exception and text as for the listed size, so the caller sees one error for
            // an oversized manifest whichever check caught it.
            throw std::invalid_argument(too_large);
        }
        json manifest = utils::parse_within_nesting<json>(response.body);
        // A body that could not be parsed becomes null, which fails the check below. Broken JSON
        // and JSON of another shape thus end in the same message, which names the expected format.
        if (manifest.is_discarded()) manifest = nullptr;
        if (!is_omni_collection_manifest(manifest))
            throw std::invalid_argument(
                "Repository " + checkpoint + " contains '" + manifest_name +
                "' but it is not a Nimbari Omni collection manifest (expected an exported collection JSON with recipe "
                "\"collection.omni\", a non-empty 'components' array, and a 'models' array)");
        result = base_document(in, {.recipe = "collection.omni",
                                    .repo_kind = "collection",
                                    .name = suggested,
                                    .labels = recipe_labels("collection.omni")});
        // The size is optional in a manifest and is copied only when it is a number, so a reader
        // must not count on the key being there.
        if (manifest.contains("size") && manifest["size"].is_number()) result["size"] = manifest["size"];
        // Calling size() on "components" is sound here because the manifest check has established
        // a non-empty array; the count is therefore at least 1.
        result["component_count"] = manifest["components"].size();
        return;
    }

    const GgufVariantSet set = group_gguf_variants(in.names, in.sizes);
    // Reached by whatever matched none of the kinds above, so this is also the answer for a
    // repository with no supported files at all, and the message lists the types that would have
    // been accepted.
    if (set.variants.empty())
        throw std::invalid_argument(
            "No supported model files found in repository " + checkpoint +
            ". Supported repository types: GGUF models (*.gguf), ONNX TalvorAI models, and Nimbari Omni collections "
            "(a '" +
            manifest_name + "' manifest exported by 'nimbari export')");
    // Starts from what the listing brought, or from null, which the compatibility check accepts
    // without objection.
    json facts = in.listing.metadata ? *in.listing.metadata : json(nullptr);
    if (in.registry.token == hugging_face_registry().token)
        if (const auto document = probe_gguf_compatibility(checkpoint, in.listing.commit)) {
            // The probe replaces just the two keys the check reads, and only where it has them. If
            // the listing gave a pipeline_tag and the probe a "gguf" object, the check sees both;
            // if the probe returns nothing, the listing's facts stand alone. Null facts must
            // become an object before a key is assigned.
            if (!facts.is_object()) facts = json::object();
            for (const char* key : {"gguf", "pipeline_tag"})
                if (document->contains(key)) facts[key] = (*document)[key];
        }
    // Runs before labels and result are built, so an incompatible repository leaves result null.
    if (const std::string reason = llamacpp_incompatibility_reason(facts, registry_token(in.registry)); !reason.empty())
        throw std::invalid_argument("Repository " + checkpoint + " is not compatible with llama.cpp: " + reason);
    std::vector<std::string> labels;
    if (!set.mmproj_files.empty()) add_label(labels, "vision");
    for (const GgufVariant& variant : set.variants) {
        // The first variant with a draft file decides the draft label and ends the loop. With
        // variants A without a draft, B with an Mtp draft and C with a Dflash draft, the label is
        // "mtp" alone.
        if (variant.draft_file.empty()) continue;
        const DraftKind kind = draft_kind_of(variant.draft_file);
        if (kind == DraftKind::Mtp) add_label(labels, "mtp");
        if (kind == DraftKind::Dflash) add_label(labels, "dflash");
        break;
    }
    // The whole id is searched in lower case, owner included: "acme/Foo-Reranker" contains
    // "rerank" and gets "reranking". An id with both words gets both labels.
    const std::string lower = utils::to_lower(checkpoint);
    if (lower.find("embed") != std::string::npos) add_label(labels, "embeddings");
    if (lower.find("rerank") != std::string::npos) add_label(labels, "reranking");
    // Added last, so the labels found in the repository come ahead of those of the recipe.
    backends::add_recipe_labels(labels, "llamacpp");
    result = base_document(in, {.recipe = "llamacpp", .repo_kind = "gguf", .name = suggested, .labels = labels});
    // Replaces the empty lists of the base document. These are the files found for the repository
    // as a whole; which draft belongs to which variant is given by the draft_file of the variant.
    result["mmproj_files"] = set.mmproj_files;
    result["draft_files"] = set.draft_files;
    for (const GgufVariant& variant : set.variants) result["variants"].push_back(variant_json(variant));
}

}  // namespace nimbo::models
