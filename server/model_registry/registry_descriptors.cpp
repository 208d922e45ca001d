/*
 * Holds the process-wide table that describes each model hub: its token, accepted names, defaults
 * and help texts. The table fills itself with the two built-in entries on first use; registration
 * then replaces or adds entries, and lookups go by token or by alias. The clients and
 * registry_for() take their hub tokens from here, so the token is the key that ties a descriptor
 * to its client. Nothing here takes a lock, so registration must not overlap with lookups on other
 * threads.
 */
#include "server/model_registry/registry_descriptors.h"

#include <deque>
#include <stdexcept>
#include <utility>

#include "server/model_registry/registry_probe.h"
#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

// Elements of a deque never move, so lookups may hand out pointers.
std::deque<RegistryDescriptor>& table() {
    // Built on the first call and not at program start, so code that runs during static
    // initialisation elsewhere can already use it.
    static std::deque<RegistryDescriptor> descriptors = [] {
        std::deque<RegistryDescriptor> d;
        d.push_back(make_hugging_face_descriptor());
        d.push_back(make_model_scope_descriptor());
        return d;
    }();
    return descriptors;
}

// For tokens that must be present; a missing one throws here, so the two accessors below can
// return references.
const RegistryDescriptor& registered(const std::string& token) {
    if (const RegistryDescriptor* d = find_registry_descriptor(token)) return *d;
    throw std::runtime_error("No repository registered for '" + token + "'");
}

}  // namespace

void register_registry_descriptor(RegistryDescriptor descriptor) {
    for (RegistryDescriptor& existing : table()) {
        if (existing.token == descriptor.token) {
            // Overwrites the entry in place, so its position stays and pointers handed out earlier
            // remain valid but now show the new values.
            existing = std::move(descriptor);
            return;
        }
    }
    table().push_back(std::move(descriptor));
}

// Returns copies, which later registrations don't change, unlike the pointer from
// find_registry_descriptor().
std::vector<RegistryDescriptor> list_registry_descriptors() { return {table().begin(), table().end()}; }

const RegistryDescriptor* find_registry_descriptor(const std::string& token) {
    for (const RegistryDescriptor& d : table())
        if (d.token == token) return &d;
    return nullptr;
}

const RegistryDescriptor& hugging_face_registry() { return registered(kHuggingFaceRegistry); }

const RegistryDescriptor& model_scope_registry() { return registered(kModelScopeRegistry); }

std::optional<RegistryId> parse_registry_token(const std::string& text) {
    // Only the input is lowercased, so "MS" matches the alias "ms", but an alias registered with
    // capitals could never match.
    const std::string lowered = utils::to_lower(text);
    for (const RegistryDescriptor& d : table())
        for (const std::string& alias : d.aliases)
            if (alias == lowered) return RegistryId{d.token};
    // On a match the result carries the descriptor's token, not the text typed in. If two
    // descriptors share an alias, the one registered first wins.
    return std::nullopt;
}

// The default revision is written a second time in HuggingFaceRegistry::default_revision(), which
// builds the requests, so the two have to be changed together.
RegistryDescriptor make_hugging_face_descriptor() {
    const std::string endpoint = "https://huggingface.co";
    return {
        .token = kHuggingFaceRegistry,
        .aliases = {"huggingface", "hf", ""},
        .display_name = "Hugging Face",
        .scheme = "hf",
        .cache_dir_prefix = "models--",
        .default_revision = "main",
        .endpoint_default = endpoint,
        .download_protocol = "hf-hub",
        .title = "Hugging Face",
        .summary = "The default remote registry: GGUF repositories over HTTPS.",
        .notes = {"A token-gated repository needs `HF_TOKEN`.",
                  "`HF_ENDPOINT` moves the API to a mirror or gateway; the cache layout does not change."},
        .example = endpoint + "/{repo}",
        .env = {{"HF_TOKEN", "read access to gated repositories", false},
                {"HF_ENDPOINT", "a mirror or gateway for the API", false}},
        .revision_semantics = "branch, tag or commit SHA",
        .staleness_basis = "the commit SHA the API reports for the revision",
        .search = true,
    };
}

// As above, "master" has its twin in ModelScopeRegistry::default_revision(). The content hash
// named as the staleness basis is what modelscope_snapshot_fingerprint() computes. The cache
// prefix differs from the Hugging Face one, which keeps equal repository ids from the two hubs
// apart.
RegistryDescriptor make_model_scope_descriptor() {
    const std::string web = "https://modelscope.cn";
    return {
        .token = kModelScopeRegistry,
        .aliases = {"modelscope", "ms"},
        .display_name = "ModelScope",
        .scheme = "ms",
        .cache_dir_prefix = "modelscope--models--",
        .default_revision = "master",
        .endpoint_default = "",
        .download_protocol = "modelscope-api",
        .title = "ModelScope",
        .summary = "A second remote registry, reached through the provider's own file API.",
        .notes = {"A token needs `MODELSCOPE_API_TOKEN`, or `MODELSCOPE_ACCESS_TOKEN`.",
                  "`MODELSCOPE_ENDPOINT` moves the API to a mirror; the default is `" + web + "`.",
                  "The download endpoint is the provider API, so no separate file host is configured."},
        .example = web + "/models/{repo}",
        .env = {{"MODELSCOPE_API_TOKEN", "read access to gated repositories", false},
                {"MODELSCOPE_ACCESS_TOKEN", "an accepted alternative to the API token", false},
                {"MODELSCOPE_ENDPOINT", "a mirror or gateway for the API", false}},
        .revision_semantics = "branch, tag or commit SHA",
        .staleness_basis = "a content hash over the resolved file tree",
        .search = true,
    };
}

}  // namespace nimbo::models
