// The real nimbarid installs the llama.cpp cpu backend from the loopback
// release host (the release archive holds the real llama-server), runs a
// model on it, reports it installed, and refuses to remove it from under a
// model that still runs from it. An uninstall cut short by a kill leaves no
// half tree where the install was.

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/llama_tools.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::testing::read_file;
using nlohmann::json;

constexpr const char* kPinnedTag = "b8664";  // resources/backend_versions.json

// The llama-server release as the release host serves it: the program and
// its libraries (under their linked names) in build/bin of a ZIP.
std::string llama_server_release(const std::string& name) {
    const fs::path build = fs::path(nimbo::testing::llama_server_path()).parent_path();
    std::vector<nimbo::testing::ArchiveEntry> entries = {
        {"build/bin/llama-server", read_file(build / "llama-server"), true}};
    for (const fs::directory_entry& entry : fs::directory_iterator(build)) {
        const std::string file = entry.path().filename().string();
        const bool linked_name = file.ends_with(".so.0") || file == "libllama-server-impl.so";
        if (file.starts_with("lib") && linked_name)
            entries.push_back({"build/bin/" + file, read_file(fs::canonical(entry.path())), false});
    }
    return nimbo::testing::make_archive(name, entries);
}

json parse(const httplib::Result& result) { return result ? json::parse(result->body, nullptr, false) : json(); }

json chat(httplib::Client& client, const std::string& model) {
    const json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}, {"max_tokens", 4}};
    return parse(client.Post("/v1/chat/completions", body.dump(), "application/json"));
}

TEST(BackendInstallE2E, InstallsLlamaCppFromTheReleaseHostAndKeepsItUnderARunningModel) {
    if (const std::string why = nimbo::testing::llama_tools_missing(); !why.empty()) GTEST_SKIP() << why;
    nimbo::testing::ScopedTempDir dir;
    nimbo::testing::ReleaseHost releases;
    const std::string asset = std::string("llama-") + kPinnedTag + "-bin-ubuntu-x64.zip";
    releases.asset("ggml-org/llama.cpp", kPinnedTag, asset, llama_server_release(asset));

    const fs::path models = dir / "models";
    fs::create_directories(models);
    nimbo::testing::write_tiny_llama_gguf((models / "tiny.gguf").string());
    fs::copy_file(models / "tiny.gguf", models / "tiny-other.gguf");
    nimbo::testing::write_file(dir / "config" / "config.json", json{{"extra_models_dir", models.string()},
                                                                    {"disable_model_filtering", true},
                                                                    {"max_loaded_models", 2},
                                                                    {"llamacpp", {{"args", "--threads 1"}}}}
                                                                   .dump());
    const fs::path cpu = dir / "cache" / "bin" / "llamacpp" / "cpu";
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : releases.environment()) env[name] = value;
    // The vulkan backend's bin setting names the cpu install's program directory.
    env["NIMBARI_LLAMACPP_VULKAN_BIN"] = (cpu / "build" / "bin").string();

    const int port = nimbo::testing::free_loopback_port();
    nimbo::testing::Nimbarid server(dir,
                                    {"--no-broadcast", "--port", std::to_string(port), "--host", "127.0.0.1",
                                     (dir / "cache").string(), (dir / "config").string()},
                                    env);
    ASSERT_TRUE(server.wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port)))
        << server.out() << server.err();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300);

    const json installed =
        parse(client.Post("/v1/install", R"({"recipe": "llamacpp", "backend": "cpu"})", "application/json"));
    ASSERT_EQ(installed.value("status", ""), "success") << installed.dump() << server.out();
    EXPECT_EQ(read_file(cpu / "version.txt"), kPinnedTag);
    EXPECT_TRUE(fs::exists(cpu / "build" / "bin" / "llama-server"));
    for (const fs::directory_entry& entry : fs::directory_iterator(cpu.parent_path()))
        EXPECT_EQ(entry.path().filename(), "cpu") << "left behind: " << entry.path();

    const json info = parse(client.Get("/v1/system-info"));
    EXPECT_EQ(info["recipes"]["llamacpp"]["backends"]["cpu"]["state"], "installed") << info["recipes"]["llamacpp"];

    const json reply = chat(client, "tiny");
    ASSERT_TRUE(reply.contains("choices")) << reply.dump() << server.out();
    EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");

    // A second model on the vulkan backend, whose program is the cpu install's.
    ASSERT_EQ(
        client.Post("/v1/models/tiny-other/options", R"({"llamacpp_backend": "vulkan"})", "application/json")->status,
        200);
    const json other = chat(client, "tiny-other");
    ASSERT_TRUE(other.contains("choices")) << other.dump() << server.out();

    // The route unloads the cpu model; the vulkan one still runs from the tree.
    const auto refused =
        client.Post("/v1/uninstall", R"({"recipe": "llamacpp", "backend": "cpu"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500) << refused->body;
    EXPECT_EQ(parse(refused)["error"],
              "Cannot uninstall llamacpp:cpu while the model tiny-other runs from it; unload it first");
    EXPECT_TRUE(fs::exists(cpu / "build" / "bin" / "llama-server"));
    EXPECT_TRUE(chat(client, "tiny-other").contains("choices"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.out();
}

size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    size_t count = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
}

// Killed while the tree goes, a half-removed install would keep its program
// and version record and be taken for installed, its libraries gone.
TEST(BackendInstallE2E, AnUninstallKilledHalfWayLeavesNoHalfTreeBehind) {
    nimbo::testing::ScopedTempDir dir;
    const fs::path cpu = dir / "cache" / "bin" / "llamacpp" / "cpu";
    constexpr size_t kLibraries = 30000;  // enough that removing them takes a while
    nimbo::testing::write_file(cpu / "version.txt", kPinnedTag);
    nimbo::testing::write_file(cpu / "build" / "bin" / "llama-server", nimbo::testing::fake_executable_script());
    fs::permissions(cpu / "build" / "bin" / "llama-server", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(cpu / "build" / "lib");
    for (size_t i = 0; i < kLibraries; ++i)
        nimbo::testing::write_file(cpu / "build" / "lib" / ("libpart" + std::to_string(i) + ".so"), "ELF");

    const auto start = [&](int port) {
        auto server = std::make_unique<nimbo::testing::Nimbarid>(
            dir, std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port), "--host", "127.0.0.1",
                                          (dir / "cache").string(), (dir / "config").string()});
        EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port)))
            << server->out() << server->err();
        return server;
    };
    const int port = nimbo::testing::free_loopback_port();
    auto server = start(port);
    std::thread uninstall([port] {
        httplib::Client client("127.0.0.1", port);
        client.Post("/v1/uninstall", R"({"recipe": "llamacpp", "backend": "cpu"})", "application/json");
    });
    while (fs::exists(cpu) && entries_in(cpu / "build" / "lib") == kLibraries)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->signal(SIGKILL);
    server->wait();
    uninstall.join();

    if (fs::exists(cpu)) {
        EXPECT_EQ(entries_in(cpu / "build" / "lib"), kLibraries) << "a half-removed tree under the install's name";
        EXPECT_TRUE(fs::exists(cpu / "build" / "bin" / "llama-server"));
    }
    // What the cut uninstall left beside it is gone once the server starts again.
    server = start(nimbo::testing::free_loopback_port());
    for (const fs::directory_entry& entry : fs::directory_iterator(cpu.parent_path()))
        EXPECT_EQ(entry.path().filename(), "cpu") << "left behind: " << entry.path();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->out();
}

}  // namespace
