#pragma once
// How the process platform starts a child: standard descriptors set up in
// order, its own process group, an empty signal mask, the parent-death
// signal, no descriptor above stderr inherited, and an argument vector, never
// a shell of ours. Every child is forked by one thread of the server (see
// process_spawn.cpp). For the files of process/ only.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "server/utils/lifetime/unique_fd.h"
#include "server/utils/process/process_platform.h"

namespace nimbo::utils {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close-on-exec; nothing when the system gives no pipe.
std::optional<Pipe> make_pipe();

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;  // errno of a failed start
};

// What a child gets on its descriptors, in order, then its start.
class SpawnSetup {
public:
    void dup_to(int fd, int target) { actions_.push_back({fd, target, 0, false}); }
    void open_null(int target, int flags) { actions_.push_back({-1, target, flags, true}); }

    // Starts the program (searched on PATH when the name has no slash) with
    // the server's environment, env merged in and the server's keys left out.
    SpawnResult start(const std::string& executable, const std::vector<std::string>& args,
                      const std::string& working_dir, const EnvironmentOverrides& env);

private:
    struct Action {
        int fd;
        int target;
        int flags;
        bool null_device;
    };
    struct ChildImage {
        const char* program;
        char* const* argv;
        char* const* envp;
        const char* working_dir;  // null: the server's own
        int open_max;
    };

    SpawnResult fork_child(const ChildImage& image) const;
    // In the forked child: returns only with the errno of what failed.
    int prepare_child(const ChildImage& image, pid_t parent) const;

    std::vector<Action> actions_;
};

}  // namespace nimbo::utils
