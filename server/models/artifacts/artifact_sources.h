#pragma once
// Where each checkpoint of a model gets its bytes: a repository on a remote
// registry (downloaded into the hub cache), a file or directory on this
// machine used in place, files the backend keeps itself, or nothing. The
// binder is the one place that reads checkpoint texts and turns one
// checkpoint of one model into the source that serves it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_files.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/recipes/model_info.h"
#include "server/service_errors.h"

namespace nimbo {
enum class DownloadPolicy : std::int32_t;
}  // namespace nimbo

namespace nimbo::models {

class FetchableRepository;

struct ArtifactRef {
    std::optional<std::string> host{};  // registry token
    std::string role{};                 // "main", "mmproj" ...
    std::string repository{};           // repository id, or the path of a local source
    std::string variant{};              // the part after the first ':' of the checkpoint
    std::string revision{};             // empty for the registry's default
    bool required = true;               // false for roles the backend handles itself
};

struct SourcePlacement {
    const ArtifactLayout* layout = nullptr;  // null means the hub layout
    std::string main_path{};                 // the model's main file, outside the hub layout
    std::string resolved_path{};             // already recorded for this role, or empty
    std::string recipe{};                    // whose policy validates cached files
};

struct Presence {
    bool present = false;  // there, complete and accepted by the backend's check
    std::string path{};    // what was examined; empty when nothing exists there
    std::string reason{};  // empty when present
};

enum class ArtifactSourceKind : int32_t { Registry = 0, LocalPath = 2, SelfManaged = 3, NoArtifacts = 4 };

struct AcquisitionPlan {
    enum Kind : int32_t { InPlace = 0, Download = 1, Backend = 2, NoFiles = 3 };
    Kind kind = InPlace;
    DownloadPlan plan{};    // for Download only
    std::string backend{};  // the recipe that fetches, for Backend only
};

struct ArtifactOwnership {
    enum Owner : int32_t { User = 0, Store = 1, Backend = 2 };
    Owner owner = User;
    std::string backend{};  // the recipe, for Backend only
};

// One checkpoint's source. Holds copies only, so it outlives the model record
// it was bound from; used by one thread.
class ArtifactSource {
public:
    explicit ArtifactSource(ArtifactRef ref) : ref(std::move(ref)) {}
    virtual ~ArtifactSource() = default;
    virtual ArtifactSourceKind kind() const = 0;
    // The local path of the bytes; empty when unknown.
    virtual std::string location() const = 0;
    virtual Presence presence() const = 0;
    virtual AcquisitionPlan acquisition_plan() const = 0;
    virtual ArtifactOwnership ownership() const = 0;
    // What a download of these bytes must send; none here.
    virtual utils::HttpHeaders request_headers() const;

    ArtifactRef ref;
};

// Takes a path, answers an error text (empty when the file is acceptable).
using PathProbe = std::function<std::string(const std::string&)>;

enum class LocalPathOrigin : int32_t { ExtraModelsDir = 0, LocalPath = 1, LocalUpload = 2 };

class LocalPathArtifactSource final : public ArtifactSource {
public:
    LocalPathArtifactSource(ArtifactRef ref, std::string path, LocalPathOrigin origin, PathProbe probe)
        : ArtifactSource(std::move(ref)), path(std::move(path)), origin(origin), probe(std::move(probe)) {}
    ArtifactSourceKind kind() const override { return ArtifactSourceKind::LocalPath; }
    std::string location() const override { return path; }
    Presence presence() const override;
    AcquisitionPlan acquisition_plan() const override { return {}; }
    ArtifactOwnership ownership() const override;

    std::string path;
    LocalPathOrigin origin;
    PathProbe probe;
};

class SelfManagedArtifactSource final : public ArtifactSource {
public:
    using Probe = std::function<Presence(const ArtifactRef&)>;
    SelfManagedArtifactSource(ArtifactRef ref, std::string recipe, Probe probe)
        : ArtifactSource(std::move(ref)), recipe(std::move(recipe)), probe(std::move(probe)) {}
    ArtifactSourceKind kind() const override { return ArtifactSourceKind::SelfManaged; }
    std::string location() const override;
    Presence presence() const override;
    AcquisitionPlan acquisition_plan() const override;
    ArtifactOwnership ownership() const override;

    std::string recipe;
    Probe probe;
};

class NoArtifactsSource final : public ArtifactSource {
public:
    NoArtifactsSource() : ArtifactSource({}) {}
    ArtifactSourceKind kind() const override { return ArtifactSourceKind::NoArtifacts; }
    std::string location() const override { return {}; }
    Presence presence() const override { return {.present = true}; }
    AcquisitionPlan acquisition_plan() const override { return {.kind = AcquisitionPlan::NoFiles}; }
    ArtifactOwnership ownership() const override { return {}; }
};

// An existing path is present unless a download is still writing it ("download
// in progress: ...") or the probe refuses it; anything else is not present
// with an empty path and the missing text (else "no bytes at <path>").
Presence probe_path_presence(const std::string& path, const PathProbe& probe, const std::string& missing_text);

// The probe that asks the recipe's BackendOps::validate_cached_gguf.
PathProbe cached_file_probe(const std::string& recipe);
// The same for files the store downloaded, which also refuses a file of a split GGUF set
// whose other files are not all there and whole.
PathProbe stored_file_probe(const std::string& recipe);

// Every refusal of the binder.
class RegistrationError : public NimboException {
public:
    explicit RegistrationError(const std::string& message) : NimboException(ErrorKind::RegistrationRefused, message) {}
};

// Turns a model's checkpoints into their sources. Immutable; its function
// objects (each may be empty) must be safe to call from any thread.
class ArtifactSourceBinder {
public:
    using RepositoryMaker =
        std::function<std::unique_ptr<FetchableRepository>(const RegistryId&, ArtifactRef, SourcePlacement)>;

    std::function<DownloadPolicy(const ModelInfo&)> download_policy{};
    RepositoryMaker repository_factory{};             // replaces the registry factory table when set
    std::function<std::string()> default_registry{};  // the configured default source token, or empty

    // The source of the model's checkpoint of that role. Throws RegistrationError
    // when the checkpoint names no repository host, path or scheme.
    std::unique_ptr<ArtifactSource> bind(const ModelInfo& model, const std::string& role) const;
    // Never null: throws RegistrationError "no repository for host ..." instead.
    std::unique_ptr<FetchableRepository> repository_for(const ArtifactRef& ref, const SourcePlacement& placement) const;
    std::unique_ptr<FetchableRepository> repository_for_host(const std::string& token, ArtifactRef ref,
                                                             const SourcePlacement& placement) const;
    // The registry artifacts a download of the model needs, "main" first, then
    // the other roles the backend does not handle itself, by role name.
    std::vector<ArtifactRef> collect_checkpoint_artifacts(const ModelInfo& model) const;
    SourcePlacement make_source_placement(const ModelInfo& model, const std::string& role) const;
};

}  // namespace nimbo::models
