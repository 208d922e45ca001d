#include "server/models/artifacts/artifact_sources.h"

#include <set>
#include <system_error>

#include "server/models/artifacts/download_presence.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/artifacts/repository_factory.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/paths/path_utils.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

// Uses the overload that does not throw, so a path that cannot be examined, for instance for lack
// of permission, counts as absent.
bool exists_on_disk(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const fs::file_status status = fs::status(utils::utf8_to_path(path), ec);
    return !ec && status.type() != fs::file_type::none && status.type() != fs::file_type::not_found;
}

// Scheme and rest of a "<scheme>://..." checkpoint, registries in registration order.
bool split_registry_scheme(const std::string& checkpoint, std::string& token, std::string& rest) {
    for (const RegistryDescriptor& descriptor : list_registry_descriptors()) {
        if (descriptor.scheme.empty()) continue;
        const std::string prefix = descriptor.scheme + "://";
        if (checkpoint.rfind(prefix, 0) != 0) continue;
        token = descriptor.token;
        rest = checkpoint.substr(prefix.size());
        return true;
    }
    return false;
}

// Gives no value both for text that is no registry source and for text that does not parse, so
// bind can try its next candidate for the host.
std::optional<std::string> registry_of_text(const std::string& text) {
    if (!is_registry_source(text)) return std::nullopt;
    const std::optional<RegistryId> id = parse_registry_token(text);
    if (!id) return std::nullopt;
    return id->token;
}

}  // namespace

utils::HttpHeaders ArtifactSource::request_headers() const { return {}; }

Presence LocalPathArtifactSource::presence() const { return probe_path_presence(path, probe, "no file at " + path); }

ArtifactOwnership LocalPathArtifactSource::ownership() const {
    // Only an uploaded copy belongs to the store. Files from a local path or an extra models
    // folder remain the user's.
    return {.owner = origin == LocalPathOrigin::LocalUpload ? ArtifactOwnership::Store : ArtifactOwnership::User};
}

// Asks the same probe as presence(), so path and presence come from one place; without a probe the
// location is empty.
std::string SelfManagedArtifactSource::location() const { return probe ? probe(ref).path : std::string(); }

Presence SelfManagedArtifactSource::presence() const {
    if (probe) return probe(ref);
    return {.reason = "no presence probe for " + recipe};
}

AcquisitionPlan SelfManagedArtifactSource::acquisition_plan() const {
    return {.kind = AcquisitionPlan::Backend, .backend = recipe};
}

ArtifactOwnership SelfManagedArtifactSource::ownership() const {
    return {.owner = ArtifactOwnership::Backend, .backend = recipe};
}

// Tests in order: the file exists, no partial download stands in its way, the recipe's probe
// accepts it. A refused file still comes back with its path, so a caller can tell an unusable file
// from a missing one, which has only a reason.
Presence probe_path_presence(const std::string& path, const PathProbe& probe, const std::string& missing_text) {
    if (exists_on_disk(path)) {
        if (std::string busy = partial_download_reason(path); !busy.empty())
            return {.path = path, .reason = std::move(busy)};
        // A probe answers with the reason for a refusal; an empty answer means the file is
        // accepted. Without a probe, existence is enough.
        if (probe)
            if (std::string refused = probe(path); !refused.empty())
                return {.path = path, .reason = std::move(refused)};
        return {.present = true, .path = path};
    }
    return {.reason = missing_text.empty() ? "no bytes at " + path : missing_text};
}

// The recipe is captured by value because the probe outlives this call.
PathProbe cached_file_probe(const std::string& recipe) {
    return [recipe](const std::string& path) { return backends::get_backend_ops(recipe).validate_cached_gguf(path); };
}

PathProbe stored_file_probe(const std::string& recipe) {
    return [recipe](const std::string& path) {
        std::string refused = backends::get_backend_ops(recipe).validate_cached_gguf(path);
        if (!refused.empty()) return refused;
        // A kill while a delete unlinks a split set's files one by one leaves a set no load can use.
        const fs::path file = utils::utf8_to_path(path);
        std::set<fs::path> members;
        // The null arguments ask only whether the name has a shard suffix, as in
        // "m-00001-of-00003.gguf". The shards are then looked for in the file's own folder, and a
        // set that cannot be collected completely is refused even though this one file passed.
        // Folders skip the test.
        if (parse_shard_suffix(utils::path_to_utf8(file.filename()), nullptr, nullptr, nullptr) &&
            !utils::is_directory(file) && !collect_checkpoint_files(file, file.parent_path(), members))
            return std::string("a file of its split GGUF set is missing, unfinished or invalid");
        return std::string();
    };
}

// --- binding ------------------------------------------------------------------------------------

std::unique_ptr<ArtifactSource> ArtifactSourceBinder::bind(const ModelInfo& model, const std::string& role) const {
    const std::string checkpoint = model.checkpoint(role);
    // A role the backend handles itself is bound as not required.
    const bool required = !backends::get_backend_ops(model.recipe).handles_checkpoint_role(role);
    const ArtifactRef base{.role = role, .required = required};
    const std::string resolved = model.resolved_checkpoint_path(role);

    // Comes before any parsing of the checkpoint, so a model with policy None or Backend may have
    // a text that fits no repository or path without causing an error.
    if (download_policy) {
        const DownloadPolicy policy = download_policy(model);
        if (policy == DownloadPolicy::None) return std::make_unique<NoArtifactsSource>();
        if (policy == DownloadPolicy::Backend) {
            ArtifactRef ref = base;
            ref.repository = checkpoint;
            // `downloaded` and the path are copied at binding time. A later change to the model
            // does not show in this source; the model has to be bound again.
            SelfManagedArtifactSource::Probe probe = [downloaded = model.downloaded, resolved,
                                                      recipe = model.recipe](const ArtifactRef&) {
                Presence presence{.present = downloaded, .path = resolved};
                if (!downloaded) presence.reason = recipe + " reports the model as not installed";
                return presence;
            };
            return std::make_unique<SelfManagedArtifactSource>(std::move(ref), model.recipe, std::move(probe));
        }
    }

    const auto local = [&](const std::string& path, LocalPathOrigin origin) {
        ArtifactRef ref = base;
        ref.repository = path;
        return std::make_unique<LocalPathArtifactSource>(std::move(ref), path, origin, cached_file_probe(model.recipe));
    };
    static const std::map<std::string, LocalPathOrigin> local_origins = {
        {"local_path", LocalPathOrigin::LocalPath},
        {"local_upload", LocalPathOrigin::LocalUpload},
        {"extra_models_dir", LocalPathOrigin::ExtraModelsDir}};
    // The model's source outranks the form of the checkpoint text. The resolved path is preferred,
    // and the text itself serves only while nothing has been resolved.
    if (const auto origin = local_origins.find(model.source); origin != local_origins.end())
        return local(resolved.empty() ? checkpoint : resolved, origin->second);

    std::string token;
    std::string rest;
    // The scheme in the text names the host, so the model's registry source and the default
    // registry are not consulted here.
    if (split_registry_scheme(checkpoint, token, rest)) {
        ArtifactRef ref = base;
        ref.repository = checkpoint_repo(rest);
        ref.variant = checkpoint_variant(rest);
        return repository_for_host(token, std::move(ref), {.resolved_path = resolved, .recipe = model.recipe});
    }
    if (checkpoint.size() >= 7 && checkpoint.rfind("file://", 0) == 0)
        return local(checkpoint.substr(7), LocalPathOrigin::LocalPath);

    // A repository text is a repository, whatever the working directory holds;
    // only an absolute path is looked for on disk.
    if (is_repo_checkpoint(checkpoint)) {
        ArtifactRef ref = base;
        ref.repository = checkpoint_repo(checkpoint);
        ref.variant = checkpoint_variant(checkpoint);
        // The host is looked for in the registry source, then in the model's source, then in the
        // configured default. A default that does not parse counts as none, which leads to the
        // exception below.
        std::optional<std::string> host = registry_of_text(model.registry_source);
        if (!host) host = registry_of_text(model.source);
        if (!host && default_registry && !default_registry().empty()) {
            const std::optional<RegistryId> id = parse_registry_token(default_registry());
            if (id) host = id->token;
        }
        if (!host)
            throw RegistrationError("Model '" + model.name + "' checkpoint '" + role +
                                    "' names no host and no default registry is configured");
        return repository_for_host(*host, std::move(ref), make_source_placement(model, role));
    }
    // An absolute path binds only if it exists now; a missing one falls through to the exception.
    if (utils::is_absolute_path(checkpoint) && exists_on_disk(checkpoint))
        return local(checkpoint, LocalPathOrigin::LocalPath);
    throw RegistrationError("Model '" + model.name + "' checkpoint '" + role + "' binds to no artifact source: '" +
                            checkpoint + "' is neither a repository, a host scheme nor a file on disk");
}

std::unique_ptr<FetchableRepository> ArtifactSourceBinder::repository_for(const ArtifactRef& ref,
                                                                          const SourcePlacement& placement) const {
    // Unlike bind, this falls back to Hugging Face when no default registry is configured. A host
    // in `ref` outranks both.
    std::string fallback = hugging_face_registry().token;
    if (default_registry)
        if (const std::string configured = default_registry(); !configured.empty())
            fallback = parse_registry_id(configured).token;
    const std::string host = ref.host.value_or(fallback);
    const RegistryId id{host};
    // An injected factory takes the place of the built-in one. Null from either becomes an
    // exception, so callers always receive a repository.
    std::unique_ptr<FetchableRepository> repository =
        repository_factory ? repository_factory(id, ref, placement) : make_repository_for_registry(id, ref, placement);
    if (!repository)
        throw RegistrationError("no repository for host '" + host + "' repository '" + ref.repository + "'");
    return repository;
}

std::unique_ptr<FetchableRepository> ArtifactSourceBinder::repository_for_host(const std::string& token,
                                                                               ArtifactRef ref,
                                                                               const SourcePlacement& placement) const {
    ref.host = token;
    return repository_for(ref, placement);
}

std::vector<ArtifactRef> ArtifactSourceBinder::collect_checkpoint_artifacts(const ModelInfo& model) const {
    // One host, taken from the model's registry source, applies to all refs. That is why a
    // checkpoint with its own scheme is refused first: its host would be lost.
    const std::string host = registry_descriptor_for(parse_registry_id(model.registry_source)).token;
    for (const auto& [role, checkpoint] : model.checkpoints) {
        std::string token;
        std::string rest;
        if (split_registry_scheme(checkpoint, token, rest))
            throw RegistrationError("the '" + role + "' checkpoint '" + checkpoint +
                                    "' keeps its registry scheme; register it as 'org/repo:file' with that registry "
                                    "as its source");
    }
    const std::string main = model.checkpoint("main");
    ArtifactRef main_ref{
        .host = host, .role = "main", .repository = checkpoint_repo(main), .variant = checkpoint_variant(main)};
    // The main checkpoint may come without a variant; only the repository is compulsory.
    if (main_ref.repository.empty()) throw RegistrationError("model checkpoint does not contain a repository id");
    std::vector<ArtifactRef> refs{main_ref};
    const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        // The main ref is already at the front of the list, and roles the backend handles are not
        // listed as artifacts.
        if (role == "main" || ops.handles_checkpoint_role(role)) continue;
        ArtifactRef ref{.host = host,
                        .role = role,
                        .repository = checkpoint_repo(checkpoint),
                        .variant = checkpoint_variant(checkpoint)};
        // Extra roles must name a file as well: "org/repo:file" passes, "org/repo" throws.
        if (ref.repository.empty() || ref.variant.empty())
            throw RegistrationError("Additional checkpoints must contain an exact repository variant");
        refs.push_back(std::move(ref));
    }
    return refs;
}

SourcePlacement ArtifactSourceBinder::make_source_placement(const ModelInfo& model, const std::string& role) const {
    const ArtifactLayout* layout =
        backends::get_backend_ops(model.recipe).checkpoint_role_handler({.model = model.name, .role = role});
    // A role without a layout of its own uses the hub layout. Only a special layout is given the
    // path of the main checkpoint; with the hub layout that field stays empty.
    if (!layout) layout = hf_hub_layout();
    return {.layout = layout,
            .main_path = layout == hf_hub_layout() ? std::string() : model.resolved_checkpoint_path("main"),
            .resolved_path = model.resolved_checkpoint_path(role),
            .recipe = model.recipe};
}

}  // namespace nimbo::models
