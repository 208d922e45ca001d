#pragma once
// Moving planned files onto disk: the download plan and its JSON form (the
// download manifest reads as one), the callbacks for the progress record
// downloads report (nimbo/download_progress.h), the two file transports
// (HTTP(S) through HttpClient::download_file, and local copies), the
// write-safety checks every target passes, and `execute`, which runs a plan
// with a disk-space check, resume, cancellation and validation.
//
// A file being fetched is written beside its target as target + ".partial"
// and renamed into place when complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/download_progress.h"
#include "server/service_errors.h"
#include "server/utils/http/http_client.h"

namespace nimbo::models {

// One file of a plan.
struct PlannedFile {
    std::string name{};  // relative to its directory; may hold '/'
    std::string url{};   // its scheme picks the transport
    uint64_t size = 0;   // as listed; 0 turns the size check off and needs no space
    utils::ExpectedHash hash{};
    std::string download_path{};  // empty: the plan's
};

struct DownloadPlan {
    std::string download_path{};
    std::vector<PlannedFile> files{};  // fetched and validated in this order
};

// The file's own directory when it has one, else the plan's.
std::string file_directory(const DownloadPlan& plan, const PlannedFile& file);

// Reads {"download_path", "files": [{"name", "url", "size", "download_path"?,
// "hash": {"algorithm", "value"}? | "sha256"?}]}; other members are ignored.
// Malformed input throws the JSON library's errors.
DownloadPlan parse_download_plan(const nlohmann::json& document);

// False asks the producer to stop; may be empty.
using ByteProgressCallback = std::function<bool(uint64_t done, uint64_t expected)>;

// The failure of one file's transfer: Cancelled when the caller stopped it, else Network.
class TransferError : public NimboException {
public:
    TransferError(const std::string& message, bool cancelled)
        : NimboException(cancelled ? ErrorKind::Cancelled : ErrorKind::Network, message), cancelled(cancelled) {}
    bool cancelled;  // the caller stopped it, rather than a real failure
};

// Moves planned files of the URL schemes it handles. Stateless: one object
// serves any number of files, on one thread at a time.
class FileTransfer {
public:
    virtual ~FileTransfer() = default;
    virtual bool handles(const std::string& url) const = 0;
    // Moves the file to directory + "/" + name and returns the bytes moved (0
    // when the target was already in place). Every failure of the file is a
    // TransferError, cancelled when it stopped for a cancellation.
    virtual uint64_t transfer(const PlannedFile& file, const std::string& directory, const utils::HttpHeaders& headers,
                              const ByteProgressCallback& progress, const utils::CancelToken& cancel) const = 0;
};

// Retry and stall settings of the HTTP transport.
struct HttpTransferTuning {
    int32_t max_retries = 10;
    int32_t retry_delay_ms = 2000;  // doubled per retry up to the maximum
    int32_t max_retry_delay_ms = 120000;
    int32_t low_speed_limit = 1000;  // bytes per second, for HttpClient::default_timeout seconds
    int32_t connect_timeout = 60;    // seconds
};

// "http://" and "https://" (any letter case) through HttpClient::download_file,
// which resumes from the partial file, retries, detects stalls, checks the
// digest and renames the file into place. Without a progress callback it
// prints console lines.
class HttpFileTransfer : public FileTransfer {
public:
    explicit HttpFileTransfer(utils::HttpSecurityPolicy policy = utils::HttpsOnly, HttpTransferTuning tuning = {})
        : policy(policy), tuning(tuning) {}
    bool handles(const std::string& url) const override;
    uint64_t transfer(const PlannedFile& file, const std::string& directory, const utils::HttpHeaders& headers,
                      const ByteProgressCallback& progress, const utils::CancelToken& cancel) const override;

    utils::HttpSecurityPolicy policy;
    HttpTransferTuning tuning;
};

// "file://" (any letter case): copies the file after the prefix (a drive
// path keeps no leading '/') into the partial file in 1 MiB chunks, checks
// the digest and renames it into place. It never resumes; headers are unused.
class LocalCopyFileTransfer : public FileTransfer {
public:
    bool handles(const std::string& url) const override;
    uint64_t transfer(const PlannedFile& file, const std::string& directory, const utils::HttpHeaders& headers,
                      const ByteProgressCallback& progress, const utils::CancelToken& cancel) const override;
};

using FileTransfers = std::vector<std::unique_ptr<FileTransfer>>;

// An HTTPS-only HttpFileTransfer, then a LocalCopyFileTransfer; new objects per call.
FileTransfers default_file_transfers();

// Prints "  Progress: P% (D/T MB)" at most once a second, and the 100% line
// exactly once; offset is added to both figures. Always answers true.
ByteProgressCallback make_console_progress_printer(uint64_t offset);

// True when a component of the file name is one the transfer keeps for its
// own records in a snapshot: the download manifest, or one ending ".partial".
bool is_bookkeeping_name(const std::string& name);

// Write-safety checks; each throws std::runtime_error when it refuses.
// The name is a safe relative path that stays strictly inside the directory,
// and no bookkeeping name ("Refusing to download '<name>': ...").
void ensure_within_directory(const std::string& directory, const PlannedFile& file);
// A target that is a link must resolve inside the directory or its repository's blobs.
void ensure_not_escaping_symlink(const std::filesystem::path& target, const std::filesystem::path& directory);
// The path must not be a link.
void ensure_not_symlink(const std::filesystem::path& path);
// Inside the directory after resolving links, or, for a commit directory
// under "snapshots", inside the repository's "blobs".
bool is_within_directory_or_blobs(const std::filesystem::path& path, const std::filesystem::path& directory);

// The inputs of one run besides the transports and the plan.
struct ExecuteOptions {
    utils::HttpHeaders headers{};         // passed to every transfer
    DownloadProgressCallback progress{};  // may be empty
    utils::CancelToken cancel{};
    // When not empty, every file directory must lie inside one of these (after
    // resolving links): the repository directories a plan was made for, so a
    // plan read back from a manifest cannot write anywhere else.
    std::vector<std::string> confine_to{};
};

// Runs the plan: preflight (safe names, no links out, a transport for every
// URL), the disk-space check, then each file in order (a cached ".gguf"
// without the GGUF magic is removed first; partial files resume), then
// validation. Returns when every file is in place and valid, else throws:
// std::runtime_error for refusals, failures and a cancellation seen through
// the progress callback or a transport, TransferError (cancelled) when the
// token aborts before a file. Nothing written is undone.
void execute(const FileTransfers& transfers, const DownloadPlan& plan, const ExecuteOptions& options);

// Whether a transfer writes "<target>.partial" now, in this process or in
// another server on the same model cache: such a file is no leftover.
bool transfer_in_progress(const std::filesystem::path& target);

struct SpaceRequirement {
    std::string directory{};  // the first, in string order, of the plan's directories on this volume
    uint64_t required_bytes = 0;
    uint64_t available_bytes = 0;
};

// Bytes still to write per volume (directories whose space query fails are
// left out), ordered by (capacity, free, available).
std::vector<SpaceRequirement> compute_space_requirements(const DownloadPlan& plan);

// The file opens and starts with the bytes "GGUF"; throws std::system_error
// when no descriptor is free to open it.
bool has_gguf_magic(const std::filesystem::path& path);

// bytes / 2^30 with one decimal.
std::string format_gib(uint64_t bytes);

}  // namespace nimbo::models
