#pragma once
// What the GPU media servers share: ThinkSound (sound effects), ACE-Step
// (music) and TRELLIS (3D meshes) each run a native build of their own server
// for one GPU backend ("vulkan", "tessar", "cuda"; TRELLIS also "cuda12") on a
// loopback port, on a model that is a whole repository snapshot in the hub
// cache. Here are their differences as one record, the checkpoint policy, the
// install parameters with the release assets, the GPU backend choice and its
// refusal, the library search path of a child, the error body the request
// operations write, and the server base whose load is the launch they share.

#include <memory>
#include <string>
#include <vector>

#include "server/backends/backend_manager.h"
#include "server/backends/wrapped_server.h"
#include "server/recipes/backend_ops.h"
#include "server/utils/process/process_platform.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {
struct BackendServerArgs;
}  // namespace nimbo

namespace nimbo::backends {

// The values one GPU media server differs in.
struct GpuMediaKind {
    std::string recipe{};       // "thinksound", "acestep", "trellis"
    std::string server_name{};  // the child program's server name, the log tag of its operations
    std::string operation{};    // named by the refusal on a host without a GPU backend
    std::string asset_prefix{};
    std::string release_repository{};  // "owner/name"
    // Every backend named "cuda..." gets the executable's directory on the
    // search paths, not only "cuda".
    bool cuda_family_paths = false;
    bool every_role_is_snapshot = false;  // else only "main"
};

const GpuMediaKind& thinksound_kind();
const GpuMediaKind& acestep_kind();
const GpuMediaKind& trellis_kind();

// The checkpoint policy: a role resolves to its repository's current
// snapshot directory, or to the repository directory while there is none.
// ThinkSound and ACE-Step leave every role but "main" to the base policy.
class SnapshotDirOps : public BackendOps {
public:
    explicit SnapshotDirOps(bool every_role) : every_role_(every_role) {}
    std::string resolve_checkpoint_path(const ModelInfo& model, const CheckpointPathRequest& request) const override;

private:
    bool every_role_;
};

const BackendOps& thinksound_backend_ops();
const BackendOps& acestep_backend_ops();
const BackendOps& trellis_backend_ops();
const BackendInstallParams& thinksound_install_params();
const BackendInstallParams& acestep_install_params();
const BackendInstallParams& trellis_install_params();

// prefix + ("tessar" for every "tessar..." key, else the key) + "-linux-x64.zip"
// in the kind's repository; the version is not part of the name. Never throws.
ReleaseAsset gpu_media_release_asset(const GpuMediaKind& kind, const std::string& backend);

// Puts `extra` (":"-separated directories, may be empty) and then the
// executable's directory in front of the server's own PATH and
// LD_LIBRARY_PATH, appending both to `env`: the child finds the libraries of
// its build beside it and those of the GPU platform runtime.
void push_path_env(utils::EnvironmentOverrides& env, const std::string& executable_dir, const std::string& extra);

// The backend option's value; when it is empty the first backend this host
// supports, else an UnsupportedOperationException of `operation` and
// "this system: " + `detected`. Then the configuration's acceptance check of
// the choice, whose refusal is thrown as it is.
std::string choose_gpu_backend(const std::string& recipe, const models::RecipeOptions& options,
                               const std::string& operation, const std::string& detected);

// The user's own program named by the backend's bin setting when it exists
// (nothing is installed then), else the installed build of the recipe's
// backend, installed through the server first when missing.
std::string find_or_install_executable(WrappedServer& server, const std::string& recipe, const std::string& backend);

// Writes {"error": {"message", "type": "backend_error"}} through the sink, in one piece, with
// "status_code" when `status` is not 0.
void backend_error_json(httplib::DataSink& sink, const std::string& message, int status = 0);

// One of the three servers: its load is the shared launch (model directory,
// custom-argument check, GPU backend, executable, port, command line,
// environment, start with a 600 s readiness wait on "/health").
class GpuMediaServer : public WrappedServer {
public:
    GpuMediaServer(const GpuMediaKind& kind, std::string log_level, ModelManager* model_manager,
                   BackendManager* backend_manager);

    void load(const std::string& model_name, const ModelInfo& model_info, const models::RecipeOptions& options,
              bool do_not_upgrade) final;

protected:
    // Throws when the custom arguments of the options may not be used; the
    // base takes none.
    virtual void check_custom_args(const models::RecipeOptions& options) const;
    // The arguments after the executable; they hold "--host 127.0.0.1 --port P".
    virtual std::vector<std::string> child_args(const std::string& model_dir, int port,
                                                const models::RecipeOptions& options) const = 0;

    const GpuMediaKind& kind_;
};

}  // namespace nimbo::backends
