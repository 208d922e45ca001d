/*
 * Installs a shell wrapper as the vLLM program of a cache directory and exchanges files with the
 * script it runs. Both sides find the files through the state directory, whose path is written
 * into the wrapper. Records are read afresh on each call, so a test sees what has been written so
 * far.
 */
#include "tests/support/vllm_backend.h"

#include <fstream>

#include "tests/support/llama_tools.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file gives an empty list. A line that does not parse, such as one still being written,
// is skipped instead of throwing.
std::vector<json> read_records(const fs::path& file) {
    std::vector<json> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

// Single quotes for the shell; the paths are the tests' own.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

VllmBackend::VllmBackend(const fs::path& cache_dir)
    : state_(dir_.path() / "state"), program_(cache_dir / "bin" / "vllm" / "tessar" / "vllm-server") {
    fs::create_directories(state_);
    const fs::path script = fs::path(source_dir()) / "tests" / "support" / "vllm_backend.py";
    // exec lets Python take over the shell's process, so a signal sent to the started pid reaches
    // the script itself.
    write_file(program_, "#!/bin/sh\nNIMBO_VLLM_STATE=" + quoted(state_.string()) +
                             " NIMBO_TEST_LLAMA_SERVER=" + quoted(llama_server_path()) + " exec /usr/bin/python3 " +
                             quoted(script.string()) + " \"$@\"\n");
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
}

std::vector<json> VllmBackend::launches() const { return read_records(state_ / "launches.jsonl"); }

std::vector<json> VllmBackend::requests() const { return read_records(state_ / "requests.jsonl"); }

void VllmBackend::set_faults(const json& faults) const { write_file(state_ / "faults.json", faults.dump()); }

}  // namespace nimbo::testing
