/*
 * Carries out a download plan: it turns the plan's JSON into a list of files, checks names, places
 * and disk space before the first byte moves, fetches the files one after another and validates
 * the whole set at the end. A PlanRun picks for each file the first transport that accepts its URL
 * and turns the transport's byte counts into progress records. The state shared between the steps,
 * and between servers, lies on disk: a target without a ".partial" beside it counts as finished,
 * while a ".partial" marks unfinished work. For that reason the ".partial" is written under a
 * machine-wide lock, and the space estimate, the transports and the validation read the same pair
 * of paths.
 */
#include "server/models/artifacts/artifact_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "server/gguf/gguf_facts.h"
#include "server/model_registry/model_registry.h"
#include "server/utils/crypto/sha256.h"
#include "server/utils/http/cancellable_lock.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/console_out.h"
#include "server/utils/log/log.h"
#include "server/utils/net/socket_bind.h"
#include "server/utils/paths/folder_lock.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/text.h"

namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";
// Cancellation is looked at after each chunk, so a local copy writes at most this much more once a
// stop is asked for.
constexpr size_t kCopyChunk = 1048576;
constexpr double kMiB = 1048576.0;

using utils::path_to_utf8;
using utils::utf8_to_path;

std::string fixed1(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value;
    return text.str();
}

// Ignoring case matters because the magic check hangs on this answer: "Model.GGUF" is tested just
// like "model.gguf".
bool is_gguf_name(const std::string& name) { return backends::llamacpp::ends_with_ignore_case(name, ".gguf"); }

std::string target_of(const std::string& directory, const PlannedFile& file) { return directory + "/" + file.name; }

// The machine-wide lock a transfer holds while it writes the target's
// ".partial", named after the target's real path: two servers may name one
// model cache by different paths.
std::string transfer_lock_name(const fs::path& target) {
    std::error_code ec;
    // The target often does not exist yet; weakly_canonical resolves the links of the part that
    // exists and normalises the rest, so the name can be computed before the download.
    fs::path real = fs::weakly_canonical(target, ec);
    // When resolving fails the lock is named after the plain absolute path, and then two paths
    // that meet through a link no longer share one lock.
    if (ec) real = fs::absolute(target, ec).lexically_normal();
    // Hashing gives a name of fixed length without separators, whatever the path holds; 32 hex
    // digits keep 128 bits of the digest.
    return "download-" + utils::sha256_hex(path_to_utf8(real)).substr(0, 32);
}

// Of the directory, or of its nearest existing ancestor when it does not exist yet.
// The space of the volume that holds the directory (or its nearest existing
// parent), and that volume's device: the space figures move while others write.
struct VolumeSpace {
    fs::space_info space;
    dev_t device = 0;
};

// Climbs from the directory to the first ancestor that exists, since a download directory is
// usually created later. Returns nothing when no ancestor exists or when either query of the
// volume fails.
std::optional<VolumeSpace> volume_space(const fs::path& directory) {
    std::error_code ec;
    for (fs::path dir = directory; !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir, ec)) {
            struct stat st {};
            const fs::space_info space = fs::space(dir, ec);
            if (ec || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
            return VolumeSpace{space, st.st_dev};
        }
        // The root is its own parent; without this test the climb would not end there.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

std::string url_scheme(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return url;
    return url.substr(0, colon);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Begins with a drive letter, ':' and a separator, or (without a drive) has a root name.
bool is_absolute_name(const std::string& name) {
    // Drive letters are tested by hand because a POSIX path library reads "C:/x" as a relative
    // name.
    if (name.size() >= 3 && is_ascii_letter(name[0]) && name[1] == ':' && (name[2] == '/' || name[2] == '\\'))
        return true;
    return utf8_to_path(name).has_root_name() || utf8_to_path(name).has_root_directory();
}

}  // namespace

// A file's own directory wins over the plan's. The checks, the space estimate, the fetch and the
// validation each ask here, so they agree on where a file lies.
std::string file_directory(const DownloadPlan& plan, const PlannedFile& file) {
    return file.download_path.empty() ? plan.download_path : file.download_path;
}

// A missing "download_path", "files", "name", "url" or "size" throws the JSON library's exception,
// as does a wrongly typed one; a file's own directory and its digest are optional. Names are taken
// as they come, since the checks on them belong to the run of the plan.
DownloadPlan parse_download_plan(const nlohmann::json& document) {
    DownloadPlan plan;
    plan.download_path = document.at("download_path").get<std::string>();
    for (const nlohmann::json& entry : document.at("files")) {
        PlannedFile file;
        file.name = entry.at("name").get<std::string>();
        file.url = entry.at("url").get<std::string>();
        const nlohmann::json& size = entry.at("size");
        // Anything but a number throws the JSON library's type error.
        file.size = size.is_number() ? utils::json_unsigned(size).value_or(0) : size.get<uint64_t>();
        file.download_path = entry.value("download_path", std::string());
        const auto hash = entry.find("hash");
        // A "hash" object decides alone: "sha256" is read only when there is no such object, and
        // both fields must be strings for the digest to be taken.
        if (hash != entry.end() && hash->is_object()) {
            const auto algorithm = hash->find("algorithm");
            const auto value = hash->find("value");
            if (algorithm != hash->end() && algorithm->is_string() && value != hash->end() && value->is_string())
                file.hash = {algorithm->get<std::string>(), value->get<std::string>()};
        } else if (const auto sha256 = entry.find("sha256"); sha256 != entry.end() && sha256->is_string()) {
            file.hash = {"sha256", sha256->get<std::string>()};
        }
        plan.files.push_back(std::move(file));
    }
    return plan;
}

// --- transports ---------------------------------------------------------------------------------

bool HttpFileTransfer::handles(const std::string& url) const {
    // Accepts plain http as well; whether such a URL may be fetched is left to the policy handed
    // to the client.
    const std::string lowered = utils::to_lower(url);
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// Translates the plan's file and the tuning into client options, and the client's outcome into a
// TransferError or a byte count. A count of 0 tells the caller that nothing had to be moved.
uint64_t HttpFileTransfer::transfer(const PlannedFile& file, const std::string& directory,
                                    const utils::HttpHeaders& headers, const ByteProgressCallback& progress,
                                    const utils::CancelToken& cancel) const {
    // The console printer steps in only when the caller gave no callback, so progress goes to one
    // place and not to both.
    const ByteProgressCallback printer = progress ? ByteProgressCallback() : make_console_progress_printer(0);
    utils::DownloadOptions options;
    options.progress = [&](int64_t done, int64_t expected) {
        // The client counts in signed numbers; a negative one cast directly would turn into a huge
        // unsigned value.
        const auto d = static_cast<uint64_t>(std::max<int64_t>(done, 0));
        const auto e = static_cast<uint64_t>(std::max<int64_t>(expected, 0));
        return progress ? progress(d, e) : printer(d, e);
    };
    options.headers = headers;
    options.policy = policy;
    options.cancel = cancel;
    options.max_retries = tuning.max_retries;
    options.retry_delay_ms = tuning.retry_delay_ms;
    options.max_retry_delay_ms = tuning.max_retry_delay_ms;
    // The space estimate subtracts the bytes of an existing ".partial", which fits only a transfer
    // that continues it.
    options.resume = true;
    options.low_speed_limit = tuning.low_speed_limit;
    // Read for each transfer, so a changed default applies from the next file on.
    options.low_speed_time = utils::HttpClient::default_timeout.load();
    options.connect_timeout = tuning.connect_timeout;
    options.stall_timeout = 0;
    options.range_on_fresh_retry = true;
    options.always_range = false;
    // The digest has to be checked during the transfer: validate_file later lets a file with a
    // digest keep a size that differs from the listed one.
    options.expected_hash = file.hash.value;
    options.expected_hash_algorithm = file.hash.algorithm;

    const utils::DownloadResult result =
        utils::HttpClient::download_file(file.url, target_of(directory, file), options);
    // The flag separates a wish to stop from a failure: fetch passes a cancellation on as such,
    // but wraps a failure with the file's name and URL.
    if (result.outcome == utils::DownloadOutcome::Cancelled) throw TransferError("Download cancelled", true);
    if (!result.succeeded()) throw TransferError(result.error, false);
    return static_cast<uint64_t>(std::max<int64_t>(result.bytes_downloaded, 0));
}

bool LocalCopyFileTransfer::handles(const std::string& url) const {
    return utils::to_lower(url).starts_with("file://");
}

// Copies into "<target>.partial", checks the digest there and renames, so the target's name never
// shows a half-written copy. An earlier ".partial" is not continued but overwritten from the
// start.
uint64_t LocalCopyFileTransfer::transfer(const PlannedFile& file, const std::string& directory,
                                         const utils::HttpHeaders&, const ByteProgressCallback& progress,
                                         const utils::CancelToken& cancel) const {
    if (cancel.should_abort()) throw TransferError("Download cancelled", true);
    std::string source = file.url.substr(std::min<size_t>(7, file.url.size()));
    // A drive path arrives with a slash in front: "/C:/m.gguf" becomes "C:/m.gguf".
    if (source.size() > 2 && source[0] == '/' && is_ascii_letter(source[1]) && source[2] == ':') source.erase(0, 1);
    const std::string target = target_of(directory, file);
    const std::string staged = target + ".partial";
    const fs::path source_path = utf8_to_path(source);

    std::error_code ec;
    const fs::file_status status = fs::status(source_path, ec);
    if (ec || !fs::exists(status)) throw TransferError("Local source file not found: " + source, false);
    const uint64_t source_size = fs::file_size(source_path, ec);
    if (ec) throw TransferError("Could not read local source file: " + source + " (" + ec.message() + ")", false);

    const fs::path target_path = utf8_to_path(target);
    const fs::path staged_path = utf8_to_path(staged);
    // A target with no ".partial" beside it is finished, and 0 reports that nothing was copied.
    // With a leftover ".partial" the copy is made again.
    if (fs::exists(target_path) && !fs::exists(staged_path)) return 0;

    std::ifstream in(source_path, std::ios::binary);
    if (!in) throw TransferError("Could not open local source file: " + source, false);
    std::ofstream out(staged_path, std::ios::binary | std::ios::trunc);
    if (!out) throw TransferError("Could not create staged file: " + staged, false);

    std::vector<char> buffer(kCopyChunk, 0);
    uint64_t total = 0;
    while (true) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        // An empty source ends here on the first pass; its empty staged file is still checked and
        // moved into place.
        if (got <= 0) break;
        out.write(buffer.data(), got);
        if (!out) {
            out.close();
            throw TransferError("Could not write staged file: " + staged, false);
        }
        total += static_cast<uint64_t>(got);
        // Progress is reported before the token is read. On a stop the staged file stays behind,
        // which marks the target as unfinished for the next run.
        if ((progress && !progress(total, source_size)) || cancel.should_abort()) {
            out.close();
            throw TransferError("Download cancelled", true);
        }
        // A short read means the end: 2.5 MiB arrive as 1 MiB, 1 MiB and 0.5 MiB, and the third
        // ends the loop. A source of exactly 1 MiB needs a second read that yields nothing.
        if (static_cast<size_t>(got) < buffer.size() || !in.good()) break;
    }
    in.close();
    out.close();
    // Closing flushes the stream's buffer, so a full disk may show only now; without this test a
    // truncated copy would be renamed into place.
    if (!out) throw TransferError("Could not write staged file: " + staged, false);

    // Checked before the rename, so bytes with a wrong digest do not get the target's name; the
    // staged file is removed with them.
    if (!file.hash.value.empty()) {
        std::string error;
        if (!utils::HttpClient::verify_file_against_hash(staged, file.hash.algorithm, file.hash.value, error)) {
            std::error_code ignored;
            fs::remove(staged_path, ignored);
            throw TransferError("Content verification failed for " + file.name + ": " + error, false);
        }
    }
    // Both paths lie in one directory, so the rename replaces an existing target in a single step.
    fs::rename(staged_path, target_path, ec);
    if (ec) throw TransferError("Could not move staged file into place: " + target + " (" + ec.message() + ")", false);
    return total;
}

// Asks by trying the lock that fetch holds around a transfer. Only a busy lock counts as yes, a
// failure to try it counts as no, and the answer may be outdated as soon as it is returned.
bool transfer_in_progress(const fs::path& target) {
    return utils::try_lock_file(utils::machine_lock_path(transfer_lock_name(target))).first == utils::FileLock::Busy;
}

// The first transport that accepts a URL gets the file, so the order would matter if two accepted
// the same scheme; these two do not overlap.
FileTransfers default_file_transfers() {
    FileTransfers transfers;
    transfers.push_back(std::make_unique<HttpFileTransfer>(utils::HttpsOnly));
    transfers.push_back(std::make_unique<LocalCopyFileTransfer>());
    return transfers;
}

// Prints at most one line a second while a file is unfinished and one closing line when it is
// complete. It returns true throughout, so it cannot cancel a transfer. The offset stands for
// bytes already there and is added to both counts: offset 100, done 50 and expected 300 give 150
// of 400, printed as 37%.
ByteProgressCallback make_console_progress_printer(uint64_t offset) {
    struct State {
        std::chrono::steady_clock::time_point last_print = std::chrono::steady_clock::now();
        bool final_printed = false;
        uint64_t offset = 0;
    };
    // A std::function may be copied; the shared state keeps the copies on one clock and one
    // closing line.
    auto state = std::make_shared<State>();
    state->offset = offset;
    return [state](uint64_t done, uint64_t expected) {
        const uint64_t total = expected + state->offset;
        // Without a known total there is no percentage to print, and the division below would be
        // by zero.
        if (total == 0) return true;
        const uint64_t current = done + state->offset;
        const auto now = std::chrono::steady_clock::now();
        if (current >= total && state->final_printed) return true;
        uint64_t percent = 100;
        // Within the same second only a finished count goes on to print; it keeps the preset 100,
        // as does a count beyond the total.
        if (now - state->last_print >= std::chrono::seconds(1)) {
            if (current < total) percent = current * 100 / total;
        } else if (current < total) {
            return true;
        }
        std::ostringstream line;
        line << "  Progress: " << percent << "% (" << std::fixed << std::setprecision(1)
             << static_cast<double>(current) / kMiB << "/" << static_cast<double>(total) / kMiB << " MB)\n";
        log::write_console(line.str());
        state->last_print = now;
        if (current >= total) state->final_printed = true;
        return true;
    };
}

// --- write safety -------------------------------------------------------------------------------

bool is_within_directory_or_blobs(const fs::path& path, const fs::path& directory) {
    if (utils::is_path_within(path, directory)) return true;
    // Only a revision directory gets the wider rule: its files may be links into blobs/. For
    // "/c/repo/snapshots/abc" a path below "/c/repo/blobs" is accepted too; for other directories
    // the first test was final.
    if (directory.parent_path().filename() != "snapshots") return false;
    return utils::is_path_within(path, directory.parent_path().parent_path() / "blobs");
}

// Looks at each component, split at both kinds of slash, so a directory counts as well:
// "a.partial/b.gguf" is refused just like "b.gguf.partial".
bool is_bookkeeping_name(const std::string& name) {
    for (size_t start = 0; start <= name.size();) {
        const size_t end = std::min(name.find_first_of("/\\", start), name.size());
        const std::string_view piece = std::string_view(name).substr(start, end - start);
        if (piece == ".download_manifest.json" || piece.ends_with(".partial")) return true;
        start = end + 1;
    }
    return false;
}

// Throws unless the name is a plain relative path to a file below the directory. The tests on the
// text come first, then the joined path is judged, because a harmless-looking name can still end
// up at the directory itself.
void ensure_within_directory(const std::string& directory, const PlannedFile& file) {
    const auto refuse = [&] {
        throw std::runtime_error("Refusing to write '" + file.name + "' outside its directory: " + directory);
    };
    if (file.name.empty() || !utils::is_safe_relative_path(file.name) || is_absolute_name(file.name)) refuse();
    // A listed file of such a name would be taken for, or overwrite, the download's own records.
    if (is_bookkeeping_name(file.name))
        throw std::runtime_error("Refusing to download '" + file.name +
                                 "': the server keeps that name for its own download records");
    const fs::path dir = utf8_to_path(directory);
    const fs::path joined = (dir / utf8_to_path(file.name)).lexically_normal();
    // A name such as "." leads back to the directory, and "sub/" has no file name after its last
    // slash; neither can be a file to write.
    if (joined == dir.lexically_normal() || joined.filename().empty()) refuse();
    if (!is_within_directory_or_blobs(joined, dir)) refuse();
}

// Looks at the link itself, not at what it leads to. A missing target, or one that is no link,
// passes; a link has to pass the containment test, which allows for blobs/.
void ensure_not_escaping_symlink(const fs::path& target, const fs::path& directory) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::is_symlink(status)) return;
    if (is_within_directory_or_blobs(target, directory)) return;
    throw std::runtime_error("Refusing to write through a symlink: " + path_to_utf8(target));
}

// Stricter than the rule for targets: a ".partial" is opened for writing, and opening would follow
// a link wherever it leads, so no link is accepted here.
void ensure_not_symlink(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        throw std::runtime_error("Refusing to write through a symlink: " + path_to_utf8(path));
}

// --- execution ----------------------------------------------------------------------------------

bool has_gguf_magic(const fs::path& path) {
    struct stat st {};
    const utils::UniqueFd fd = utils::open_regular_file(path, st);
    // Removed as damaged only when read: a shortage of descriptors says nothing of the file.
    if (!fd && utils::is_descriptor_shortage(errno))
        throw std::system_error(errno, std::generic_category(), "Could not open " + path_to_utf8(path));
    std::array<unsigned char, 4> bytes{};
    // A file shorter than four bytes, such as an empty one, cannot carry the magic and counts as
    // invalid.
    if (!fd || ::pread(fd.get(), bytes.data(), 4, 0) != 4) return false;
    // Put together with the lowest byte first regardless of the host's byte order: 'G' 'G' 'U' 'F'
    // are 47 47 55 46 in hex and give 0x46554747.
    const uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return value == 0x46554747;
}

// One decimal in units of 2^30 bytes: 1610612736 gives "1.5".
std::string format_gib(uint64_t bytes) { return fixed1(static_cast<double>(bytes) / 1073741824.0); }

// Adds up the missing bytes per directory, then per volume. The second sum matters: two
// directories that need 3 and 4 GB each fit on a volume with 5 GB free, but together they do not.
std::vector<SpaceRequirement> compute_space_requirements(const DownloadPlan& plan) {
    std::map<std::string, uint64_t> needs;
    for (const PlannedFile& file : plan.files) {
        const std::string directory = file_directory(plan, file);
        const fs::path target = utf8_to_path(target_of(directory, file));
        const fs::path partial = utf8_to_path(target_of(directory, file) + ".partial");
        const bool has_partial = fs::exists(partial);
        uint64_t need = 0;
        // A finished target needs nothing. Otherwise the listed size counts, less what the
        // ".partial" already holds: 10 GB listed with 4 GB there leaves 6 GB.
        if (!fs::exists(target) || has_partial) {
            need = file.size;
            std::error_code ec;
            const uint64_t partial_bytes = has_partial ? fs::file_size(partial, ec) : 0;
            // A ".partial" as large as the listing or larger needs nothing; subtracting would wrap
            // around below zero. If its size cannot be read, the full size stays.
            if (has_partial && !ec) need = partial_bytes >= file.size ? 0 : file.size - partial_bytes;
        }
        if (need != 0) needs[directory] += need;
    }
    std::map<dev_t, SpaceRequirement> volumes;
    for (const auto& [directory, need] : needs) {
        const std::optional<VolumeSpace> volume = volume_space(utf8_to_path(directory));
        // A directory whose volume cannot be determined sets no requirement, so it does not stop
        // the download.
        if (!volume) continue;
        auto [it, fresh] = volumes.try_emplace(volume->device);
        // The first directory on a device, in name order, lends its name to the error message and
        // supplies the free space; later ones only add to the need.
        if (fresh) it->second = {directory, 0, volume->space.available};
        it->second.required_bytes += need;
    }
    std::vector<SpaceRequirement> result;
    for (auto& [key, requirement] : volumes) result.push_back(std::move(requirement));
    return result;
}

namespace {

// One run of a plan: its reporting state and its steps.
class PlanRun {
public:
    // Keeps references to its arguments, so they must outlive the run.
    PlanRun(const FileTransfers& transfers, const DownloadPlan& plan, const ExecuteOptions& options)
        : transfers_(transfers), plan_(plan), options_(options), reporting_(static_cast<bool>(options.progress)) {
        total_files_ = static_cast<int32_t>(plan.files.size());
        for (const PlannedFile& file : plan.files) total_size_ += file.size;
    }

    // The order carries the guarantees: no file is touched before every name, place and transport
    // has been accepted and the space suffices, and validation sees the set as a whole.
    void run() {
        preflight();
        check_space();
        for (size_t i = 0; i < plan_.files.size(); ++i) fetch(i);
        validate();
    }

private:
    // Checks the directory first, then the name inside it, then links at the target and its
    // ".partial", and last looks for a transport. One bad file refuses the whole plan.
    void preflight() {
        for (const PlannedFile& file : plan_.files) {
            const std::string directory = file_directory(plan_, file);
            if (!confined(directory))
                throw std::runtime_error("Refusing to write '" + file.name + "' outside its repository: " + directory);
            ensure_within_directory(directory, file);
            const fs::path target = utf8_to_path(directory) / utf8_to_path(file.name);
            ensure_not_escaping_symlink(target, utf8_to_path(directory));
            ensure_not_symlink(fs::path(target) += ".partial");
            const FileTransfer* chosen = nullptr;
            for (const auto& transfer : transfers_) {
                if (transfer && transfer->handles(file.url)) {
                    chosen = transfer.get();
                    break;
                }
            }
            if (!chosen)
                throw std::runtime_error("No file transfer handles scheme '" + url_scheme(file.url) + "' for file '" +
                                         file.name + "'");
            // Exactly one entry per file, in plan order; fetch relies on the matching index.
            chosen_.push_back(chosen);
        }
    }

    bool confined(const std::string& directory) const {
        // An empty list sets no limit; otherwise lying within one of the roots is enough.
        if (options_.confine_to.empty()) return true;
        for (const std::string& root : options_.confine_to)
            if (utils::is_path_within(utf8_to_path(directory), utf8_to_path(root))) return true;
        return false;
    }

    // Compares once, before the fetches, and reserves nothing; a need equal to the free space
    // passes.
    void check_space() const {
        for (const SpaceRequirement& volume : compute_space_requirements(plan_)) {
            if (volume.available_bytes >= volume.required_bytes) continue;
            throw std::runtime_error("Insufficient disk space: download requires " + format_gib(volume.required_bytes) +
                                     " GB but only " + format_gib(volume.available_bytes) + " GB is available on " +
                                     volume.directory);
        }
    }

    // A callback that returns false ends reporting and sets the cancel flag. It does not throw
    // here, since it may be running inside a transport's callback; the callers check the flag
    // afterwards.
    void report(const DownloadProgress& record) {
        if (!reporting_) return;
        if (options_.progress(record)) return;
        reporting_ = false;
        cancelled_ = true;
    }

    DownloadProgress record(size_t i, uint64_t done, uint64_t expected, uint64_t previous) const {
        DownloadProgress progress;
        progress.file = plan_.files[i].name;
        progress.file_index = static_cast<int32_t>(i + 1);
        progress.total_files = total_files_;
        progress.bytes_downloaded = done;
        progress.bytes_total = expected;
        progress.total_download_size = total_size_;
        progress.bytes_previously_downloaded = previous;
        // An unknown size gives 0 percent instead of a division by zero; otherwise the result is
        // rounded down, so 150 of 400 gives 37.
        progress.percent = expected == 0 ? 0 : static_cast<int32_t>(done * 100 / expected);
        return progress;
    }

    void stop_if_cancelled() const {
        if (cancelled_) throw_cancelled();
    }

    [[noreturn]] static void throw_cancelled() {
        LOG_INFO(kTag) << "Download cancelled by client";
        throw TransferError("Download cancelled", true);
    }

    // Fetches one file: announce it, take the writer's lock, look at what is on disk, then let the
    // chosen transport work. The lock is held until the function is left, by return or by
    // exception.
    void fetch(size_t i) {
        const PlannedFile& file = plan_.files[i];
        if (options_.cancel.should_abort()) throw_cancelled();
        const std::string directory = file_directory(plan_, file);
        const std::string target = target_of(directory, file);
        const fs::path target_path = utf8_to_path(target);
        const fs::path partial_path = utf8_to_path(target + ".partial");
        // The name may contain subdirectories, and the ".partial" cannot be created before they
        // exist.
        utils::create_directories_checked(target_path.parent_path());
        LOG_INFO(kTag) << "Downloading: " << file.name << "...";
        // Reporting before the wait for the lock lets a client stop a file that another server is
        // still writing.
        report(record(i, 0, file.size, 0));
        stop_if_cancelled();
        // Another server may fetch into the same model cache: one writer of a
        // ".partial" at a time, and the next finds the file in place.
        const std::optional<utils::UniqueFd> writer =
            utils::lock_file_unless_cancelled(transfer_lock_name(target_path), options_.cancel);
        if (!writer) throw_cancelled();

        // Looked at only under the lock, since another server may have finished the file during
        // the wait. A damaged target has to go first: LocalCopyFileTransfer, for one, takes a
        // target without a ".partial" as done.
        if (is_gguf_name(file.name) && fs::exists(target_path) && !fs::exists(partial_path) &&
            !has_gguf_magic(target_path)) {
            LOG_WARNING(kTag) << "Removing invalid GGUF cache file before download: " << file.name;
            std::error_code ec;
            fs::remove(target_path, ec);
            if (ec)
                throw std::runtime_error("Invalid GGUF cache file could not be removed: " + target + " (" +
                                         ec.message() + ")");
        }
        // The bytes present before this run: the size of the ".partial", else the listed size for
        // a target in place, else 0. Progress records carry it along unchanged.
        uint64_t previous = 0;
        if (fs::exists(partial_path))
            previous = fs::file_size(partial_path);
        else if (fs::exists(target_path))
            previous = file.size;

        // Left empty without a client callback, which makes HttpFileTransfer print to the console
        // instead.
        ByteProgressCallback bytes;
        if (options_.progress) {
            bytes = [this, i, previous](uint64_t done, uint64_t expected) {
                // After a cancellation the client is not called again; the transport just keeps
                // getting false.
                if (cancelled_) return false;
                report(record(i, done, expected, previous));
                return !cancelled_;
            };
        }
        uint64_t moved = 0;
        try {
            moved = chosen_[i]->transfer(file, directory, options_.headers, bytes, options_.cancel);
        } catch (const TransferError& error) {
            if (error.cancelled) throw_cancelled();
            throw std::runtime_error("Failed to download file: " + file.name + "\nURL: " + file.url + "\n" +
                                     error.what());
        }
        // The client may refuse the very last report, when the transport has no more bytes to
        // stop; the flag still ends the run here.
        stop_if_cancelled();
        LOG_INFO(kTag) << "Downloaded: " << file.name;
        // A file already in place may have caused no byte reports, so one closing record shows it
        // as complete.
        if (moved == 0) report(record(i, file.size, file.size, file.size));
    }

    // False when the file fails validation.
    bool validate_file(const PlannedFile& file) const {
        const std::string target = target_of(file_directory(plan_, file), file);
        const fs::path target_path = utf8_to_path(target);
        const fs::path partial_path = utf8_to_path(target + ".partial");
        // A ".partial" alone is an interrupted transfer and is kept for the next run; beside a
        // finished target it is stale and is removed.
        if (fs::exists(partial_path)) {
            if (!fs::exists(target_path)) {
                LOG_TRACE(kTag) << "Incomplete file found: " << file.name << ".partial";
                return false;
            }
            LOG_INFO(kTag) << "Removing stale partial file: " << file.name << ".partial";
            std::error_code ignored;
            fs::remove(partial_path, ignored);
        }
        if (!fs::exists(target_path)) {
            LOG_TRACE(kTag) << "Missing file: " << file.name;
            return false;
        }
        const uint64_t actual = fs::file_size(target_path);
        // A listed size of 0 means unknown and is not compared.
        if (file.size != 0 && actual != file.size) {
            if (file.hash.valid()) {
                // The digest was checked against the bytes; the listed size is only a note.
                LOG_WARNING(kTag) << "Size note for " << file.name << ": tree API reports " << file.size
                                  << " bytes, actual " << actual << " bytes";
            } else {
                // Nothing else vouches for the bytes: a short or long file is not kept.
                LOG_WARNING(kTag) << "Size mismatch for " << file.name << ": listed " << file.size << " bytes, actual "
                                  << actual << " bytes; removing it";
                std::error_code ec;
                fs::remove(target_path, ec);
                if (ec) LOG_TRACE(kTag) << "Failed to remove mis-sized file: " << ec.message();
                return false;
            }
        }
        // Applies to files with a digest too. The damaged file is removed so that the next run
        // fetches it again instead of finding it in place.
        if (is_gguf_name(file.name) && !has_gguf_magic(target_path)) {
            LOG_TRACE(kTag) << "Invalid GGUF file: " << file.name << " (missing GGUF magic header)";
            std::error_code ec;
            fs::remove(target_path, ec);
            if (ec) LOG_TRACE(kTag) << "Failed to remove invalid GGUF file: " << ec.message();
            return false;
        }
        return true;
    }

    // Goes through all files even after a failure, so one run clears away each stale or damaged
    // one before the error is thrown.
    void validate() const {
        LOG_INFO(kTag) << "Validating downloaded files...";
        bool failed = false;
        for (const PlannedFile& file : plan_.files)
            if (!validate_file(file)) failed = true;
        if (failed)
            throw std::runtime_error(
                "Download validation failed. Some files are incomplete or missing. Run the command again to resume.");
    }

    const FileTransfers& transfers_;
    const DownloadPlan& plan_;
    const ExecuteOptions& options_;
    // Borrowed from the transports, which own them; holds one entry per planned file once
    // preflight is done.
    std::vector<const FileTransfer*> chosen_;
    int32_t total_files_ = 0;
    uint64_t total_size_ = 0;
    bool reporting_;
    bool cancelled_ = false;
};

}  // namespace

// Returns normally only when every file passed validation. A cancellation leaves as a
// TransferError with its flag set, a failed transfer as a runtime_error naming the file and URL.
void execute(const FileTransfers& transfers, const DownloadPlan& plan, const ExecuteOptions& options) {
    PlanRun(transfers, plan, options).run();
}

}  // namespace nimbo::models
