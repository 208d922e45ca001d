#pragma once
// One run of an image backend's command-line upscaler: the image is written
// to "input.png" of a private temporary directory (created anew, mode 0700),
// the tool is started with an argument vector that names it and "output.png"
// there, and waited for up to 300 s; the output comes back as base64. The
// directory and everything in it is removed however the call ends: success,
// a failing or hanging tool, an exception, or a request whose client went
// (the tool is then killed at once).

#include <functional>
#include <string>
#include <vector>

#include "server/utils/http/http_client.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::backends {

struct CliUpscaleTool {
    std::string tag;          // log tag: "SDServer", "Murmelo"
    std::string temp_prefix;  // "sd-upscale-", "murmelo-upscale-"
    std::string executable;
    // The argument list for the input and output paths.
    std::function<std::vector<std::string>(const std::string& input, const std::string& output)> args;
    utils::EnvironmentOverrides env{};
    std::string done_text;     // "ESRGAN upscale complete (" / "Upscale complete ("
    std::string failed_text;   // "ESRGAN upscale failed (exit code: " / "Upscale failed (exit code: "
    bool log_timeout = false;  // "Upscale timed out, killing PID <pid>"
    int timeout_seconds = 300;
};

// The base64 of the tool's output, or empty (logged) when the directory cannot
// be made, the tool ends with another code than 0, runs past its time, writes
// no output, or `cancel` asks to stop. A tool that cannot be started throws;
// an image that is not base64 (white space in it is skipped) throws
// InvalidRequestException before anything is written.
std::string upscale_via_cli(const CliUpscaleTool& tool, const std::string& image_base64, const std::string& model_path,
                            const utils::HttpRequestCancel& cancel);

}  // namespace nimbo::backends
