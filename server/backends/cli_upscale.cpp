/*
 * Checks and decodes a base64 image, runs an external upscaler on it and returns the result as
 * base64. Bad input throws before a directory or process exists, while a failure after that, other
 * than a start that throws, is logged and comes back as an empty string. The image passes through
 * two files in a private directory whose lifetime spans the whole run, and a polling loop waits
 * for the tool while watching the request's cancellation and a deadline.
 */
#include "server/backends/cli_upscale.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/service_errors.h"
#include "server/utils/images/image_type.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/paths/private_temp_dir.h"
#include "server/utils/process/process_manager.h"

namespace nimbo::backends {

namespace {

namespace fs = std::filesystem;

// Bounds how late an exit, a cancel or the deadline is noticed: about 50 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(utils::utf8_to_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(utils::utf8_to_path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The tool's exit code; -1 when it ran out of time or the request was
// cancelled (it is killed then).
int wait_for_tool(const CliUpscaleTool& tool, const utils::ProcessHandle& process,
                  const utils::HttpRequestCancel& cancel) {
    // Taken from the steady clock, so a change of the system time neither shortens nor stretches
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tool.timeout_seconds);
    while (true) {
        // A zero wait only asks for the state, and -1 is read as still running. This comes before
        // the cancel and deadline checks, so a tool that has already ended keeps its real exit
        // code even if the time ran out in the same round.
        if (const int code = utils::ProcessManager::wait_for_exit(process, 0); code != -1) {
            utils::ProcessManager::reap(process);
            return code;
        }
        if (cancel.should_abort()) {
            LOG_INFO(tool.tag) << "Upscale cancelled, killing PID " << process.pid;
            utils::ProcessManager::kill_process(process);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (tool.log_timeout) LOG_WARNING(tool.tag) << "Upscale timed out, killing PID " << process.pid;
            utils::ProcessManager::kill_process(process);
            return -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace

std::string upscale_via_cli(const CliUpscaleTool& tool, const std::string& image_base64, const std::string& model_path,
                            const utils::HttpRequestCancel& cancel) {
    // Wrapped base64 is whole once its line breaks are skipped; cut short at one, it would pass for the image.
    const std::optional<std::string> decoded = utils::base64_decode_strict(image_base64);
    if (!decoded) throw InvalidRequestException("'image' is not valid base64");
    const std::string& input_bytes = *decoded;
    // The tool fails on bytes it cannot read as an image, which would be answered as the server's failure.
    if (input_bytes.empty()) throw InvalidRequestException("'image' is empty");
    if (utils::sniff_image_type(input_bytes).mime_type.empty()) {
        throw InvalidRequestException("'image' is not a PNG, JPEG, BMP or GIF image");
    }
    // Must stay in scope until the output has been read, since its destructor removes both files.
    const utils::PrivateTempDir dir(tool.temp_prefix);
    if (!dir.created()) {
        LOG_ERROR(tool.tag) << "Failed to create temporary directory for upscale";
        return "";
    }
    // The name is fixed: a JPEG, BMP or GIF is written under it too, with its bytes unchanged.
    const std::string input = dir.file("input.png");
    const std::string output = dir.file("output.png");
    if (!write_bytes(input, input_bytes)) {
        LOG_ERROR(tool.tag) << "Failed to write the upscale input " << input;
        return "";
    }
    const utils::ProcessHandle process = utils::ProcessManager::start_process(
        tool.executable, tool.args(input, output), {.show_output = true, .filter_output = true, .env = tool.env});
    const int code = wait_for_tool(tool, process, cancel);
    std::error_code ec;
    // A timeout or cancel arrives here as -1 and is logged like a failing exit code. Code 0 alone
    // is not enough, because the tool may end well without writing its file; with ec passed, a
    // failing existence check counts as no file instead of throwing.
    if (code != 0 || !fs::exists(utils::utf8_to_path(output), ec)) {
        LOG_WARNING(tool.tag) << tool.failed_text << code << ", model: " << model_path << ", cli: " << tool.executable
                              << ")";
        return "";
    }
    const std::string output_bytes = read_bytes(output);
    // done_text ends with an open parenthesis that this line closes, as in "Upscale complete (1000
    // -> 4000 bytes)".
    LOG_INFO(tool.tag) << tool.done_text << input_bytes.size() << " -> " << output_bytes.size() << " bytes)";
    return utils::base64_encode(output_bytes);
}

}  // namespace nimbo::backends
