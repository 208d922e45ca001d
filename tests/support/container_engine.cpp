#include "tests/support/container_engine.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string path_with(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

}  // namespace

ContainerEngine::ContainerEngine(std::vector<std::string> engine_args)
    : state_(dir_.path() / "state"), path_("PATH", path_with(dir_.path() / "bin")) {
    fs::create_directories(state_);
    const fs::path script = fs::path(source_dir()) / "tests" / "support" / "container_engine.py";
    const fs::path wrapper = dir_.path() / "bin" / "podman";
    write_file(wrapper, "#!/bin/sh\nNIMBO_CONTAINER_ENGINE_STATE='" + state_.string() + "' exec /usr/bin/python3 '" +
                            script.string() + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);
    write_file(state_ / "engine.json", json{{"program", scripted_backend_path()}, {"args", engine_args}}.dump());
}

std::vector<json> ContainerEngine::invocations() const {
    std::vector<json> records;
    std::ifstream in(state_ / "invocations.jsonl");
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::vector<std::string>> ContainerEngine::calls(const std::string& command) const {
    std::vector<std::vector<std::string>> out;
    for (const json& record : invocations()) {
        const auto argv = record["argv"].get<std::vector<std::string>>();
        if (!argv.empty() && argv.front() == command) out.push_back(argv);
    }
    return out;
}

}  // namespace nimbo::testing
