/*
 * Drives the container manager against a fake host, so no real engine runs. The fake supplies what
 * is on PATH, the environment, file contents and canned command answers, and records each command
 * line; the manager reaches it through hooks(). The tests change the fake between calls and then
 * compare recorded commands, progress reports, logs or messages. The setup checks work the same
 * way: host facts go in, and failures with an id, a message, fix steps and a follow-up come out,
 * which plain functions turn into text.
 */
#include "server/utils/process/container_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "nimbo/download_progress.h"
#include "tests/support/fake_container_host.h"
#include "tests/support/log_capture.h"

namespace nimbo::utils {
namespace {

using testing::FakeHost;
using testing::LogCapture;

TEST(ContainerManager, CommandLinesOfEachOperation) {
    FakeHost host;
    host.on_path = {"podman", "docker"};
    ContainerManager manager(host.hooks());
    EXPECT_EQ(manager.detect_runtime(), ContainerRuntime::Podman) << "Podman comes before Docker";
    EXPECT_TRUE(manager.image_exists("ghcr.io/x/y:1"));
    manager.remove_image("ghcr.io/x/y:1");
    // One call gives three commands: stop with ten seconds of grace, a forced removal, and removal
    // of the network that shares the container's name. The 40-second limit leaves room for the
    // grace period.
    manager.stop("box");
    manager.pull("ghcr.io/x/y:1", {});
    // Each entry holds the arguments in brackets and the time limit, so the order, the quoting and
    // the limits are all compared at once. A pull gets 10800 seconds, which is three hours.
    EXPECT_EQ(host.commands, (std::vector<std::string>{
                                 "[podman] [image] [inspect] [--format] [{{.Id}}] [ghcr.io/x/y:1] /60s merged",
                                 "[podman] [rmi] [ghcr.io/x/y:1] /60s merged",
                                 "[podman] [stop] [--time] [10] [box] /40s merged",
                                 "[podman] [rm] [-f] [box] /60s merged",
                                 "[podman] [network] [rm] [box] /60s merged",
                                 "[podman] [pull] [ghcr.io/x/y:1] /10800s merged",
                             }));

    host.commands.clear();
    // The same manager switches to Docker at once, so the engine it found earlier must not be
    // remembered between calls.
    host.on_path = {"docker"};
    // Answers are looked up by the first words of the command, and each holds an exit code and its
    // output. A non-zero exit means that the image is absent.
    host.answers["docker image"] = {{1, "Error: No such image"}};
    EXPECT_FALSE(manager.image_exists("a"));
    EXPECT_EQ(host.commands,
              std::vector<std::string>{"[docker] [image] [inspect] [--format] [{{.Id}}] [a] /60s merged"});
}

TEST(ContainerManager, WithoutAnEngineNothingRuns) {
    FakeHost host;
    ContainerManager manager(host.hooks());
    EXPECT_FALSE(manager.detect_runtime());
    EXPECT_FALSE(manager.image_exists("a"));
    // Stopping and removing are quiet without an engine, while pull and run_runtime_command throw.
    manager.stop("box");
    manager.remove_image("a");
    int calls = 0;
    try {
        manager.pull("a", [&](const models::DownloadProgress&) { return ++calls, true; });
        FAIL() << "pull without an engine";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Neither podman nor docker is on PATH");
    }
    EXPECT_THROW(manager.run_runtime_command({"ps"}, 5, false), std::runtime_error);
    // The engine is looked up before the first progress report, so the callback has not run.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(host.commands.empty());
}

TEST(ContainerManager, PullReportsLayerProgress) {
    FakeHost host;
    host.on_path = {"docker"};
    // Three layers are named. c3 counts as finished at once, giving 1 of 3, and a1 makes it 2 of
    // 3. The "latest" line is no layer, and the "Downloading" line brings no report.
    host.pull_lines = {
        "latest: Pulling from org/img",     "a1: Pulling fs layer", "b2: Pulling fs layer", "c3: Already exists",
        "a1: Downloading [==>   ] 1MB/9MB", "a1: Pull complete"};
    ContainerManager manager(host.hooks());
    std::vector<int> percents;
    models::DownloadProgress last;
    manager.pull("img", [&](const models::DownloadProgress& p) {
        percents.push_back(p.percent);
        last = p;
        return true;
    });
    // The first 0 is sent before the engine starts, and the next two come as a1 and b2 appear.
    // Then follow 33 and 66. b2 does not finish in the output, yet a successful exit still ends at
    // 100.
    EXPECT_EQ(percents, (std::vector<int>{0, 0, 0, 33, 66, 100}));
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(last.file, "img");
    EXPECT_EQ(last.file_index, 1);
    EXPECT_EQ(last.total_files, 1);

    // Podman: a skipped blob is finished, and a later "done" line does not count it twice.
    host.on_path = {"podman"};
    // Progress is scaled to 99 so that 100 is kept for the end. Blob aa alone gives 1 of 1, or 99;
    // bb makes it 1 of 2, or 49 after rounding down; the repeated aa leaves it at 49.
    host.pull_lines = {"Copying blob aa skipped: already exists", "Copying blob bb 1MB / 2MB", "Copying blob aa done"};
    percents.clear();
    manager.pull("img", [&](const models::DownloadProgress& p) { return percents.push_back(p.percent), true; });
    // The percentage may fall, here from 99 to 49, because the total grows as new blobs are named.
    EXPECT_EQ(percents, (std::vector<int>{0, 99, 49, 49, 100}));
}

TEST(ContainerManager, PullFailuresAndCancellation) {
    FakeHost host;
    host.on_path = {"podman"};
    ContainerManager manager(host.hooks());
    try {
        // The callback's false means cancel, and it already counts on the report sent before the
        // command.
        manager.pull("img", [](const models::DownloadProgress&) { return false; });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pull of img cancelled");
    }
    EXPECT_TRUE(host.commands.empty()) << "refused before the engine starts";

    host.pull_lines = {"Copying blob aa 1MB", "Copying blob aa done"};
    // The opening report is accepted and the second one refused, so this cancels while output is
    // arriving.
    int calls = 0;
    EXPECT_THROW(manager.pull("img", [&](const models::DownloadProgress&) { return ++calls < 2; }), std::runtime_error);

    // The spaces and the carriage return are there to be trimmed: the message joins the cleaned
    // lines with a newline.
    host.pull_lines = {"  Trying to pull img...  ", "Error: manifest unknown\r"};
    host.pull_exit = 125;
    try {
        // An empty callback is allowed; the pull then runs without reporting.
        manager.pull("img", {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to pull img: Trying to pull img...\nError: manifest unknown");
    }
}

TEST(ContainerManager, RemovalsToleratePiecesAlreadyGone) {
    FakeHost host;
    host.on_path = {"podman"};
    ContainerManager manager(host.hooks());
    {
        LogCapture logs;
        // The upper case shows that the "not known" match ignores case. An image already gone is
        // the wanted result, so nothing is logged.
        host.answers["podman rmi"] = {{1, "Error: IMAGE NOT KNOWN"}};
        manager.remove_image("a");
        // Other failures are logged with the trimmed output but do not throw.
        host.answers["podman rmi"] = {{2, "Error: image is in use\n"}};
        manager.remove_image("b");
        EXPECT_FALSE(logs.contains("Could not remove image a"));
        EXPECT_TRUE(logs.contains("Could not remove image b: Error: image is in use"));
    }
    // The counts below are for network removal alone, so the earlier commands must go first.
    host.commands.clear();
    host.answers["podman network"] = {{1, "Error: network box: No such network"}};
    manager.remove_network("box");
    // "No such network" counts as done, so there is no second try.
    EXPECT_EQ(host.commands.size(), 1u);

    LogCapture logs;
    host.commands.clear();
    host.answers["podman network"] = {{1, "Error: network is busy"}};
    manager.remove_network("busy");
    // Any other failure is tried again, 20 times in all, before the warning. The single canned
    // answer serves each try.
    EXPECT_EQ(host.commands.size(), 20u);
    EXPECT_TRUE(logs.contains("Could not remove network busy"));
}

// The answer of podman info is kept after the first call, except for rootless Podman on a named
// runtime other than crun. That one is asked again each time, so a changed runtime is noticed.
TEST(ContainerManager, PodmanHostFactsAreCachedUnlessRootlessOnAnotherRuntime) {
    struct Case {
        std::string output;
        bool rootless;
        // Number of podman info commands that three calls lead to: 1 when the answer is kept, 3
        // when it is not.
        size_t runs_for_three_calls;
    } cases[] = {
        {"true netavark crun\n", true, 1},
        {"true netavark\n", true, 1},
        {"true netavark runc\n", true, 3},
        {"false cni runc\n", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        FakeHost host;
        host.on_path = {"podman"};
        host.answers["podman info"] = {{0, c.output}};
        ContainerManager manager(host.hooks());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.podman_host_info(), c.rootless);
        EXPECT_EQ(host.commands.size(), c.runs_for_three_calls);
        EXPECT_EQ(host.commands.front(),
                  "[podman] [info] [--format] [{{.Host.Security.Rootless}} {{.Host.NetworkBackend}} "
                  "{{.Host.OCIRuntime.Name}}] /60s");
    }
    // Nothing is on this host's PATH and the command is still recorded, so podman_host_info does
    // not look for the engine first.
    FakeHost failing;
    failing.answers["podman info"] = {{125, ""}};
    ContainerManager manager(failing.hooks());
    EXPECT_FALSE(manager.podman_host_info());
    EXPECT_FALSE(manager.podman_host_info());
    EXPECT_EQ(failing.commands.size(), 2u) << "a failure is not cached";
}

TEST(ContainerManager, RootlessAndUserSocket) {
    FakeHost host;
    ContainerManager manager(host.hooks());
    // Without CONTAINER_HOST the account decides: root means rootful.
    EXPECT_TRUE(manager.is_rootless()) << "not root";
    host.root = true;
    EXPECT_FALSE(manager.is_rootless());
    host.env["CONTAINER_HOST"] = "unix:///run/user/1000/podman/podman.sock";
    host.env["XDG_RUNTIME_DIR"] = "/run/user/1000";
    // The socket lies under XDG_RUNTIME_DIR, which marks it as the user's own.
    EXPECT_TRUE(manager.container_host_is_user_socket());
    EXPECT_TRUE(manager.is_rootless()) << "CONTAINER_HOST decides";
    // An empty runtime directory must not match, although an empty string is a prefix of any path.
    host.env["XDG_RUNTIME_DIR"] = "";
    EXPECT_FALSE(manager.container_host_is_user_socket());
    // "/run/user/100" is a textual prefix of "/run/user/1000/podman/podman.sock", so the match has
    // to end at a path separator.
    host.env["XDG_RUNTIME_DIR"] = "/run/user/100";
    EXPECT_FALSE(manager.container_host_is_user_socket()) << "a prefix of another directory";
}

TEST(ContainerSetupChecks, DefaultHostWithoutAnEngine) {
    FakeHost host;
    ContainerManager manager(host.hooks());
    const auto failures = manager.host_setup_failures();
    // The fake's defaults have no engine and an account without access to the GPU devices, so both
    // checks report, in this order.
    EXPECT_EQ(setup_check_ids(failures), (std::vector<std::string>{"container_tool", "device_groups"}));
    EXPECT_EQ(setup_check_messages(failures), "podman is not on PATH\nAccount cannot open the GPU devices");
    // The steps of all failures come first and the follow-ups after them, under one running
    // number. With no account name set, the command falls back to $USER.
    EXPECT_EQ(setup_check_fix_text(failures),
              "1. Install Podman with the host's package manager\n2. sudo usermod -aG render $USER\n3. Log out and "
              "back in");
    EXPECT_EQ(format_setup_check_failures(failures),
              "\n  - podman is not on PATH\n  - Account cannot open the GPU devices\nTo fix it:\n  1. Install Podman "
              "with the host's package manager\n  2. sudo usermod -aG render $USER\n  3. Log out and back in");
    // A missing Podman is reported by container_tool above, so this check stays silent about it.
    EXPECT_FALSE(manager.podman_setup_problem());
}

// Docker's answer is the operating system, a bar, and the security options as JSON. A failed
// command means no access, "Docker Desktop" is refused by name, and "name=rootless" among the
// options is refused too. An empty id means no failure at all.
TEST(ContainerSetupChecks, DockerConditions) {
    struct Case {
        CommandResult info;
        std::string id;
    } cases[] = {
        {{1, "permission denied"}, "docker_access"},
        {{0, "Docker Desktop|[]"}, "docker_desktop"},
        {{0, "Debian GNU/Linux 12|[\"name=seccomp\",\"name=rootless\"]"}, "docker_rootless"},
        {{0, "Debian GNU/Linux 12|[\"name=seccomp\"]"}, ""},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.on_path = {"docker"};
        host.account = "nimbari";
        host.answers["docker info"] = {c.info};
        ContainerManager manager(host.hooks());
        const auto failures = manager.host_setup_failures();
        EXPECT_EQ(setup_check_ids(failures), c.id.empty() ? std::vector<std::string>{} : std::vector{c.id})
            << c.info.output;
        // The limit is 10 seconds here, against 60 for podman info.
        EXPECT_EQ(host.commands.front(),
                  "[docker] [info] [--format] [{{.OperatingSystem}}|{{json .SecurityOptions}}] /10s");
        // The fix names the account, and as that account is the service's, the follow-up restarts
        // the service instead of asking for a new login.
        if (c.id == "docker_access") {
            EXPECT_EQ(setup_check_fix_text(failures),
                      "1. sudo usermod -aG docker nimbari\n2. sudo systemctl restart nimbarid");
        }
        // Podman is not on this host's PATH, so its check has nothing to say.
        EXPECT_FALSE(manager.podman_setup_problem());
    }
}

// Each case sets an account, an environment and canned answers, and expects at most one problem.
// "nimbari" is treated as the service account, so its fixes speak of the service and its settings
// file; other accounts get advice for a shell user.
TEST(ContainerSetupChecks, PodmanProblems) {
    struct Case {
        const char* name;
        std::string account;
        std::map<std::string, std::string> env;
        // Answer of podman info: rootless or not, network backend, runtime. runc is a problem only
        // when rootless, and cni only when rootful, so "false cni runc" gives rootful_cni and not
        // oci_runtime.
        std::vector<CommandResult> info;
        // Answer of getsubids. A blank line means that no range is allocated, while "0: nimbari
        // 100000 65536" is one range of 65,536 ids and passes.
        std::vector<CommandResult> subids;
        std::string id;
        // The advice depends on CONTAINER_HOST. When podman info fails, a user socket leads to
        // enabling podman.socket, another address is repeated in the command to run, and an unset
        // variable gives the plain command.
        std::string fix;
        // Filled only when the fix needs a service restart to take effect.
        std::string follow_up;
    } cases[] = {
        {"service account without subordinate ids",
         "nimbari",
         {},
         {{0, "true netavark crun"}},
         {{0, "\n"}},
         "subordinate_ids",
         "Ask the host's administrator to allocate 65,536 subordinate UIDs and GIDs to nimbari",
         "sudo systemctl restart nimbarid"},
        {"service account with ranges",
         "nimbari",
         {},
         {{0, "true netavark crun"}},
         {{0, "0: nimbari 100000 65536"}},
         "",
         "",
         ""},
        {"podman info fails",
         "",
         {},
         {{125, ""}},
         {},
         "podman_info",
         "Run `podman info` and fix the error it prints",
         ""},
        {"podman info fails on the user socket",
         "",
         {{"CONTAINER_HOST", "unix:///run/user/5/podman/podman.sock"}, {"XDG_RUNTIME_DIR", "/run/user/5"}},
         {{125, ""}},
         {},
         "podman_info",
         "systemctl --user enable --now podman.socket",
         ""},
        {"podman info fails on another host",
         "",
         {{"CONTAINER_HOST", "tcp://box:1"}},
         {{125, ""}},
         {},
         "podman_info",
         "Run `podman info` with CONTAINER_HOST=tcp://box:1 and fix the error it prints",
         ""},
        {"rootless on runc",
         "",
         {},
         {{0, "true netavark runc"}},
         {},
         "oci_runtime",
         "Install crun with the host's package manager",
         ""},
        {"rootful CNI",
         "",
         {},
         {{0, "false cni runc"}},
         {},
         "rootful_cni",
         "Run nimbarid as a regular account to use rootless Podman",
         ""},
        {"rootful CNI for the service through CONTAINER_HOST",
         "nimbari",
         {{"CONTAINER_HOST", "unix:///run/podman.sock"}},
         {{0, "false cni crun"}},
         {},
         "rootful_cni",
         "Remove CONTAINER_HOST from /etc/default/nimbarid to use rootless Podman",
         "sudo systemctl restart nimbarid"},
        {"rootful CNI through CONTAINER_HOST",
         "alice",
         {{"CONTAINER_HOST", "unix:///run/podman.sock"}},
         {{0, "false cni crun"}},
         {},
         "rootful_cni",
         "Unset CONTAINER_HOST to use rootless Podman",
         ""},
        {"rootful netavark", "", {}, {{0, "false netavark crun"}}, {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.on_path = {"podman", "getsubids"};
        host.account = c.account;
        host.env = c.env;
        host.answers["podman info"] = c.info;
        host.answers["getsubids"] = c.subids;
        ContainerManager manager(host.hooks());
        const auto problem = manager.podman_setup_problem();
        // An assertion, because the lines below read the problem's fields. Cases with an empty id
        // are done after it.
        ASSERT_EQ(problem.has_value(), !c.id.empty());
        if (!problem) continue;
        EXPECT_EQ(problem->id, c.id);
        EXPECT_EQ(problem->fix_steps, std::vector<std::string>{c.fix});
        EXPECT_EQ(problem->follow_up, c.follow_up);
    }
}

// Two files decide: enforcing mode must read 1 and the boolean must be off. A missing boolean file
// counts as no problem, since there is nothing to switch on.
TEST(ContainerSetupChecks, SelinuxNeedsEnforcingAndTheBooleanOff) {
    struct Case {
        // The boolean's file holds two digits, the current value and the pending one.
        std::map<std::string, std::string> files;
        bool problem;
    } cases[] = {
        {{{"/sys/fs/selinux/enforce", "1"}, {"/sys/fs/selinux/booleans/container_use_devices", "0 0"}}, true},
        {{{"/sys/fs/selinux/enforce", "0"}, {"/sys/fs/selinux/booleans/container_use_devices", "0 0"}}, false},
        {{{"/sys/fs/selinux/enforce", "1"}}, false},
        {{{"/sys/fs/selinux/enforce", "1"}, {"/sys/fs/selinux/booleans/container_use_devices", "1 1"}}, false},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.files = c.files;
        ContainerManager manager(host.hooks());
        const auto problem = manager.selinux_setup_problem();
        EXPECT_EQ(problem.has_value(), c.problem);
        if (problem) {
            // With -P the setting survives a reboot.
            EXPECT_EQ(problem->fix_steps, std::vector<std::string>{"sudo setsebool -P container_use_devices 1"});
        }
    }
}

// A recognised family gives a full command with the package name, and anything else a sentence
// with the display name. Quotes are removed when they pair up; "debian' does not and goes
// unrecognised. When ID appears twice the later line wins, so debian followed by fedora gives dnf.
TEST(ContainerSetupChecks, InstallHintFollowsOsRelease) {
    struct Case {
        std::string os_release;
        std::string hint;
    } cases[] = {
        {"ID=ubuntu\nID_LIKE=debian\n", "sudo apt install podman"},
        {"ID=\"rhel\"\nID_LIKE=\"centos fedora\"\n", "sudo dnf install podman"},
        {"ID=manjaro\nID_LIKE=arch\n", "sudo pacman -S podman"},
        {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", "Install Podman with the host's package manager"},
        {"ID=\"debian'\n", "Install Podman with the host's package manager"},
        {"", "Install Podman with the host's package manager"},
        {"ID=debian\nID=fedora\n", "sudo dnf install podman"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package_install_hint(c.os_release, "podman", "Podman"), c.hint) << c.os_release;
}

TEST(ContainerSetupChecks, FixTextNumbersStepsAndListsSharedFollowUpsOnce) {
    const SetupCheckFailure one{"a", "A", {"step a"}, ""};
    // A lone step is left without a number.
    EXPECT_EQ(setup_check_fix_text({one}), "step a");
    const SetupCheckFailure two{"b", "B", {"step b"}, "restart"};
    const SetupCheckFailure three{"c", "C", {"step c"}, "restart"};
    // Both failures ask for the same restart, which is listed once, after all the steps.
    EXPECT_EQ(setup_check_fix_text({two, three}), "1. step b\n2. step c\n3. restart");
    EXPECT_EQ(setup_check_fix_text({}), "");
    // Blank lines are dropped, not kept as empty entries, and the carriage return goes with the
    // other white space.
    EXPECT_EQ(split_trimmed_lines(" a \n\n\tb\r\n"), (std::vector<std::string>{"a", "b"}));
}

// An image is accepted by the start of its name, up to and including a slash, and a tag or a
// digest may follow. The bare prefix with no image name is refused, upper case does not match, and
// the slash keeps "lumbra-community-evil" from passing as "lumbra-community".
TEST(ContainerSetupChecks, ImageAllowList) {
    EXPECT_TRUE(is_allowed_container_image("ghcr.io/lumbra-community/mirel-lumbra-llamacpp-toolboxes:v1"));
    EXPECT_TRUE(is_allowed_container_image("ghcr.io/brassling/brassling-flash-server@sha256:ab"));
    EXPECT_FALSE(is_allowed_container_image("ghcr.io/lumbra-community/"));
    EXPECT_FALSE(is_allowed_container_image("GHCR.IO/lumbra-community/x"));
    EXPECT_FALSE(is_allowed_container_image("ghcr.io/lumbra-community-evil/x"));
    EXPECT_FALSE(is_allowed_container_image("docker.io/library/ubuntu"));
}

}  // namespace
}  // namespace nimbo::utils
