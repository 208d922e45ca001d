#include "tests/support/npu_tools.h"

#include <fstream>

#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> read_lines(const fs::path& file) {
    std::vector<json> records;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

RvbTool::RvbTool() : state_(dir_.path() / "state") {
    fs::create_directories(state_);
    const fs::path script = fs::path(source_dir()) / "tests" / "support" / "rvb_tool.py";
    write_file(program(), "#!/bin/sh\nNIMBO_RVB_STATE=" + quoted(state_.string()) + " exec /usr/bin/python3 " +
                              quoted(script.string()) + " \"$@\"\n");
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    set_models(json::array());
}

void RvbTool::set_models(const json& models) const {
    write_file(state_ / "store.json", json{{"models", models}}.dump());
}

json RvbTool::models() const {
    std::ifstream in(state_ / "store.json");
    return json::parse(in, nullptr, false).value("models", json::array());
}

void RvbTool::set_control(const json& control) const { write_file(state_ / "control.json", control.dump()); }

std::vector<json> RvbTool::calls() const {
    std::vector<json> argvs;
    for (json& call : read_lines(state_ / "calls.jsonl")) argvs.push_back(std::move(call["argv"]));
    return argvs;
}

std::vector<json> RvbTool::calls_of(const std::string& command) const {
    std::vector<json> found;
    for (json& argv : calls())
        if (!argv.empty() && argv[0] == command) found.push_back(std::move(argv));
    return found;
}

std::vector<json> RvbTool::requests() const { return read_lines(state_ / "requests.jsonl"); }

fs::path talvorai_server_stand_in() { return fs::path(source_dir()) / "tests" / "support" / "talvorai_server.sh"; }

}  // namespace nimbo::testing
