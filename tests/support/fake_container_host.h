#pragma once
// A container host made of substitute answers for ContainerManager's hooks;
// it records every command it is asked to run.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/utils/process/container_manager.h"

namespace nimbo::testing {

inline std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + ("[" + arg + "]");
    return text;
}

// Each hook answers from the fields; `run` and `run_streaming` log the command line first.
struct FakeHost {
    std::set<std::string> on_path;
    bool gpu_devices = false;
    std::string account;
    std::map<std::string, std::string> env;
    bool root = false;
    std::map<std::string, std::string> files;
    // Answers by the command's first two arguments ("podman info"), else by program.
    std::map<std::string, std::vector<utils::CommandResult>> answers;
    std::vector<std::string> pull_lines;
    int pull_exit = 0;
    std::vector<std::string> commands;  // each joined as [arg] [arg] ..., with " /<limit>s" and " merged"

    utils::CommandResult answer(const std::vector<std::string>& argv) {
        for (const std::string& key : {argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0], argv[0]}) {
            auto it = answers.find(key);
            if (it == answers.end() || it->second.empty()) continue;
            utils::CommandResult result = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            return result;
        }
        return {0, ""};
    }

    utils::ContainerHostHooks hooks() {
        return {
            .is_on_path = [this](const std::string& p) { return on_path.count(p) > 0; },
            .can_open_gpu_devices = [this] { return gpu_devices; },
            .account_name = [this] { return account; },
            .get_env = [this](const std::string& name) { return env.count(name) ? env[name] : std::string(); },
            .is_root = [this] { return root; },
            .read_file = [this](const std::string& path) { return files.count(path) ? files[path] : std::string(); },
            .run =
                [this](const std::vector<std::string>& argv, int limit, bool merge) {
                    commands.push_back(joined(argv) + " /" + std::to_string(limit) + "s" + (merge ? " merged" : ""));
                    return answer(argv);
                },
            .run_streaming =
                [this](const std::vector<std::string>& argv, int limit, const utils::LineCallback& on_line) {
                    commands.push_back(joined(argv) + " /" + std::to_string(limit) + "s merged");
                    for (const auto& line : pull_lines)
                        if (!on_line(line)) return -1;
                    return pull_exit;
                },
        };
    }
};

// A manager on a fake host's hooks stands in for ContainerManager::instance()
// while the object lives.
class ScopedContainerHost {
public:
    explicit ScopedContainerHost(FakeHost& host)
        : manager_(host.hooks()), previous_(utils::ContainerManager::set_instance_override(&manager_)) {}
    ~ScopedContainerHost() { utils::ContainerManager::set_instance_override(previous_); }
    ScopedContainerHost(const ScopedContainerHost&) = delete;
    ScopedContainerHost& operator=(const ScopedContainerHost&) = delete;

private:
    utils::ContainerManager manager_;
    utils::ContainerManager* previous_;
};

// A Podman host on which every container check passes: rootless on crun, GPU
// devices open to the account, SELinux not enforcing.
inline FakeHost passing_podman_host() {
    FakeHost host;
    host.on_path = {"podman"};
    host.gpu_devices = true;
    host.answers["podman info"] = {{0, "true netavark crun\n"}};
    return host;
}

}  // namespace nimbo::testing
