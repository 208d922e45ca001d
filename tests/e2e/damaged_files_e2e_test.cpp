// Files an operator edited by hand, restored from an older build or a disk
// damaged, read by the real nimbarid at its start: each gets a clear error
// naming it, is handled as that file's other damage is, and never crashes
// the server. Files edited while it runs are not overwritten by its saves.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using nimbo::testing::Nimbarid;
using nimbo::testing::read_file;
using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

class DamagedFiles : public ::testing::Test {
protected:
    // The server on a free port; `serves`: it is expected to listen.
    std::unique_ptr<Nimbarid> start(const std::string& name, bool serves = true) {
        port_ = nimbo::testing::free_loopback_port();
        auto server = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), config_.string()},
            std::map<std::string, std::string>{}, name);
        if (serves) {
            EXPECT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
                << server->out() << server->err();
        }
        return server;
    }
    static std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
    // The status and body of a POST of `body` to the server.
    std::pair<int, std::string> post(const std::string& path, const nlohmann::json& body) {
        const auto answer = httplib::Client("127.0.0.1", port_).Post(path, body.dump(), "application/json");
        return answer ? std::make_pair(answer->status, answer->body) : std::make_pair(0, std::string("no answer"));
    }
    // A model of user_models.json whose options a route saves.
    void write_user_model() {
        write_file(dir_ / "tiny.gguf", "GGUF");
        write_file(
            config_ / "user_models.json",
            nlohmann::json{{"tiny", {{"checkpoint", (dir_ / "tiny.gguf").string()}, {"recipe", "llamacpp"}}}}.dump());
    }
    static nlohmann::json file_json(const fs::path& file) { return nlohmann::json::parse(read_file(file)); }

    ScopedTempDir dir_;
    fs::path config_ = dir_ / "config";
    int port_ = 0;
};

// Every JSON file the server reads is read with the depth bound of request bodies: too deep is the file's
// damage, never a stack overflow, at the start or at the first request that copies the settings.
TEST_F(DamagedFiles, AFileNestedTooDeepIsNamedAndHandledAsItsOtherDamage) {
    struct Case {
        std::string file;
        std::string text;
        std::string said;  // the line naming the file
        bool serves;       // the server starts, else it stops with the error
    };
    const std::string config = (config_ / "config.json").string();
    const std::string jobs = (config_ / "jobs.json").string();
    const std::string models = (config_ / "user_models.json").string();
    const std::vector<Case> cases = {
        {"config.json", R"({"unknown": )" + nested(20000) + "}",
         "Failed to parse " + config + " at line 1, column 524: nesting deeper than 512 levels; it was moved to " +
             config + ".corrupted and the server starts with the default settings",
         true},
        {"config.json", R"({"telemetry": {"otlp": {"headers": )" + nested(300000) + "}}}",
         "Failed to parse " + config + " at line 1, column 545: nesting deeper than 512 levels", true},
        {"jobs.json", R"({"version": 1, "jobs": [{"id": "job-1", "inputs": )" + nested(20000) + "}]}",
         "Could not load " + jobs + ": nesting deeper than 512 levels", true},
        {"user_models.json", R"({"user.deep": {"recipe_options": )" + nested(20000) + "}}",
         "Error: Failed to parse JSON from file " + models + ": nesting deeper than 512 levels", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::remove_all(config_);
        write_file(config_ / c.file, c.text);
        auto server = start("run" + std::to_string(n++), c.serves);
        if (c.serves) {
            const auto settings = httplib::Client("127.0.0.1", port_).Get("/internal/config");
            ASSERT_TRUE(settings) << c.file << " " << server->err().substr(0, 2000);
            EXPECT_EQ(settings->status, 200);
            EXPECT_EQ(read_file(config_ / (c.file + ".corrupted")), c.text) << c.file;
            server->signal(SIGTERM);
            EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
        } else {
            EXPECT_EQ(server->wait(), 1) << server->err().substr(0, 2000);
        }
        EXPECT_NE(server->out().find(c.said), std::string::npos) << c.said << "\n" << server->out();
    }
}

// A hand-edited file holding values the internal set route refuses: the server starts, takes the range's nearest
// end or the default for each, names each once with the file, and leaves the file (which lacks a version, so a
// start would migrate and rewrite it) as it is; a number too large for a double is such a value, not a bad file.
TEST_F(DamagedFiles, ValuesTheSetRouteRefusesStartWithOneWarningEachAndTheFileUnchanged) {
    const std::string stored = R"({"max_loaded_models": 0, "ctx_size": -2, "port": 70000, "global_timeout": 1e400,
        "telemetry": {"otlp": {"max_retries": -1, "max_retires": 3}}, "sdcpp": {"width": -5}, "llamacpp": "x"})";
    write_file(config_ / "config.json", stored);
    auto server = start("run");
    const std::string out = server->out();
    const std::string of = " of " + (config_ / "config.json").string() + " is replaced by ";
    for (const std::string& line : {
             "'port' must be between 1 and 65535: the value 70000" + of + "65535",
             "'global_timeout' must be between 1 and 86400: the value 1e400" + of + "86400",
             "'max_loaded_models' must be -1 (unlimited) or a positive integer: the value 0" + of + "1",
             "'ctx_size' must be between -1 and 2147483647: the value -2" + of + "-1",
             "'telemetry.otlp.max_retries' must be between 0 and 2147483647: the value -1" + of + "0",
             "'llamacpp' must be an object: the value \"x\"" + of + "{",
             "'sdcpp.width' must be between 1 and 4096: the value -5" + of + "1",
             std::string("'telemetry.otlp.max_retires' (did you mean 'telemetry.otlp.max_retries'?)"),
         }) {
        const std::size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line;
    }

    httplib::Client client("127.0.0.1", port_);
    const auto read = client.Get("/internal/config");
    ASSERT_TRUE(read);
    const nlohmann::json settings = nlohmann::json::parse(read->body);
    EXPECT_EQ(settings["max_loaded_models"], 1);
    EXPECT_EQ(settings["ctx_size"], -1);
    EXPECT_EQ(settings["global_timeout"], 86400);
    EXPECT_EQ(settings["telemetry"]["otlp"]["max_retries"], 0);
    EXPECT_EQ(settings["sdcpp"]["width"], 1);
    EXPECT_TRUE(settings["llamacpp"].is_object());
    // The values are the ones the live route refuses.
    for (const char* body : {R"({"max_loaded_models": 0})", R"({"ctx_size": -2})", R"({"llamacpp": "x"})",
                             R"({"telemetry": {"otlp": {"max_retries": -1}}})", R"({"global_timeout": 1e400})"}) {
        const auto refused = client.Post("/internal/set", body, "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << body << " " << refused->body;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
    EXPECT_EQ(read_file(config_ / "config.json"), stored);
}

// One changed byte in one job's inputs file costs that job alone, and nothing is lost: the other job loads,
// jobs.json stays where it is, the job is failed naming the file and why, and the file is there start after start.
TEST_F(DamagedFiles, AByteChangedInAJobsInputsFileCostsThatJobAloneAndTheFileStays) {
    auto server = start("create");
    httplib::Client client("127.0.0.1", port_);
    const auto create = [&](const std::string& inputs) {
        const auto created = client.Post(
            "/v1/jobs", R"({"steps": [{"id": "a", "op": "sleep", "params": {"ms": 0}}], "inputs": )" + inputs + "}",
            "application/json");
        EXPECT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        return created ? nlohmann::json::parse(created->body).value("id", "") : std::string();
    };
    const std::string damaged = create(R"({"text": ")" + std::string(10000, 'x') + R"("})");
    const std::string whole = create(R"({"n": 1})");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const auto read = client.Get("/v1/jobs/" + whole);
        if (read && read->body.find(R"("status":"completed")") != std::string::npos) break;
    }
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(config_ / "job-inputs")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_file(files[0]);
    text[20] = 'y';
    write_file(files[0], text);

    for (int run = 0; run < 3; ++run) {
        server = start("run" + std::to_string(run));
        const auto read = [&](const std::string& id) {
            const auto got = httplib::Client("127.0.0.1", port_).Get("/v1/jobs/" + id);
            return got ? nlohmann::json::parse(got->body, nullptr, false) : nlohmann::json();
        };
        EXPECT_EQ(read(whole).value("status", ""), "completed") << run;
        const nlohmann::json failed = read(damaged);
        EXPECT_EQ(failed.value("status", ""), "failed") << run;
        EXPECT_EQ(failed.value("error", ""), "could not read the job's inputs: its inputs file " + files[0].string() +
                                                 " does not hold what was written to it");
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
        EXPECT_EQ(read_file(files[0]), text) << run;
        EXPECT_FALSE(fs::exists(config_ / "jobs.json.corrupted")) << run;
    }
}

// A config.json the server cannot rewrite (its migration's temporary name is
// taken), cannot open (a directory stands there) or reaches through a link the
// user made: the server starts, and what the user had stays where it was.
TEST_F(DamagedFiles, AConfigFileThatCannotBeRewrittenOrOpenedOrIsALinkStillStartsAndStays) {
    const fs::path file = config_ / "config.json";
    // A version-less file with the old context default: the start migrates it.
    write_file(file, R"({"ctx_size": 4096})");
    fs::create_directories(config_ / "config.json.tmp" / "in-the-way");
    {
        auto server = start("unwritable");
        const auto read = httplib::Client("127.0.0.1", port_).Get("/internal/config");
        ASSERT_TRUE(read) << server->out();
        EXPECT_EQ(nlohmann::json::parse(read->body)["ctx_size"], -1);
        EXPECT_NE(server->out().find("Could not rewrite " + file.string() + " with its migrated settings"),
                  std::string::npos)
            << server->out();
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
        EXPECT_EQ(read_file(file), R"({"ctx_size": 4096})");
    }

    fs::remove_all(config_);
    fs::create_directories(file / "inside");
    {
        auto server = start("directory");
        const auto read = httplib::Client("127.0.0.1", port_).Get("/internal/config");
        ASSERT_TRUE(read) << server->out();
        EXPECT_EQ(nlohmann::json::parse(read->body)["log_max_files"], 5);  // the default
        EXPECT_NE(server->out().find("Could not open " + file.string()), std::string::npos) << server->out();
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
        EXPECT_TRUE(fs::is_directory(file / "inside"));
    }

    fs::remove_all(config_);
    const fs::path real = dir_ / "dotfiles" / "nimbari.json";
    write_file(real, R"({"log_max_files": 4})");
    fs::create_directories(config_);
    fs::create_symlink(real, file);
    {
        auto server = start("link");
        const auto set =
            httplib::Client("127.0.0.1", port_).Post("/internal/set", R"({"log_max_files": 7})", "application/json");
        ASSERT_TRUE(set) << server->out();
        EXPECT_EQ(set->status, 200) << set->body;
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
    }
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(nlohmann::json::parse(read_file(real))["log_max_files"], 7);
}

// The documents the server reads once and rewrites whole, edited by hand while it runs: the next save of a route
// starts from the edit, so the user's row stays beside the route's, and the server uses it; an edit that leaves the
// file unreadable refuses the save, naming the file, and stays; mended again, the file saves again without a restart.
TEST_F(DamagedFiles, AHandEditWhileTheServerRunsIsKeptByTheNextSaveOrRefusesItByName) {
    write_user_model();
    auto server = start("run");
    struct Document {
        fs::path file;
        std::function<std::pair<int, std::string>(int)> save;  // the route's n-th save
        std::function<bool(int)> saved;                        // the file holds what the n-th save wrote
        std::string hand_key;
        nlohmann::json hand_value;
    };
    const std::vector<Document> documents = {
        {dir_ / "cache" / "aliases.json",
         [&](int n) {
             return post("/internal/aliases", {{"alias", "route" + std::to_string(n)}, {"target", "tiny"}});
         },
         [&](int n) { return file_json(dir_ / "cache" / "aliases.json")["route" + std::to_string(n)] == "tiny"; },
         "hand", "user.hand"},
        {config_ / "recipe_options.json",
         [&](int n) {
             return post("/v1/models/user.tiny/options", {{"ctx_size", 1024 * n}});
         },
         [&](int n) { return file_json(config_ / "recipe_options.json")["user.tiny"]["ctx_size"] == 1024 * n; },
         "user.hand",
         {{"ctx_size", 512}}},
    };
    for (const Document& d : documents) {
        const std::string name = d.file.filename().string();
        ASSERT_EQ(d.save(1).first, 200) << name;
        nlohmann::json edited = file_json(d.file);
        edited[d.hand_key] = d.hand_value;
        write_file(d.file, edited.dump());
        const auto second = d.save(2);
        EXPECT_EQ(second.first, 200) << name << " " << second.second;
        EXPECT_EQ(file_json(d.file).value(d.hand_key, nlohmann::json()), d.hand_value) << name;
        EXPECT_TRUE(d.saved(2)) << name;

        write_file(d.file, "{\"cut\": ");
        const auto refused = d.save(3);
        EXPECT_EQ(refused.first, 500) << name;
        EXPECT_NE(refused.second.find(d.file.string() + " changed since it was read and is not valid now"),
                  std::string::npos)
            << refused.second;
        EXPECT_EQ(read_file(d.file), "{\"cut\": ") << name;

        write_file(d.file, edited.dump());
        EXPECT_EQ(d.save(4).first, 200) << name;
        EXPECT_EQ(file_json(d.file).value(d.hand_key, nlohmann::json()), d.hand_value) << name;
        EXPECT_TRUE(d.saved(4)) << name;
    }
    // The server uses the alias it read again.
    const auto listed = httplib::Client("127.0.0.1", port_).Get("/internal/aliases");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find(R"("alias":"hand")"), std::string::npos) << listed->body;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
}

// Rows a start cannot use are named with the file and kept by the next save; a file that holds no JSON object is
// left as it is, each save refused naming it, until the user mends it.
TEST_F(DamagedFiles, RowsTheStartCannotUseStayInTheFileAndAFileOfNoObjectIsNeverReplaced) {
    const fs::path aliases = dir_ / "cache" / "aliases.json";
    const fs::path options = config_ / "recipe_options.json";
    const auto save_alias = [&] { return post("/internal/aliases", {{"alias", "new"}, {"target", "tiny"}}); };
    const auto save_options = [&] { return post("/v1/models/user.tiny/options", {{"ctx_size", 2048}}); };
    {
        const nlohmann::json rows = {
            {"good", "tiny"}, {"number", 7}, {"self", "self"}, {"loop-a", "loop-b"}, {"loop-b", "loop-a"}};
        write_file(aliases, rows.dump());
        auto server = start("rows");
        for (const std::string& said :
             {"Ignoring the alias 'number' of " + aliases.string() + ": its target is not a string",
              "Ignoring the alias 'self' of " + aliases.string() + ": it points to itself",
              "Pruning cyclic alias entry from disk: loop-a -> loop-b; " + aliases.string()})
            EXPECT_NE(server->out().find(said), std::string::npos) << said << "\n" << server->out();
        EXPECT_EQ(save_alias().first, 200);
        nlohmann::json expected = rows;
        expected["new"] = "tiny";
        EXPECT_EQ(file_json(aliases), expected);
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
    }
    struct Case {
        fs::path file;
        std::function<std::pair<int, std::string>()> save;
    };
    for (const Case& c : {Case{aliases, save_alias}, Case{options, save_options}}) {
        fs::remove_all(dir_ / "cache");
        fs::remove_all(config_);
        write_user_model();
        write_file(c.file, R"(["not", "an", "object"])");
        auto server = start("array-" + c.file.filename().string());
        EXPECT_NE(server->out().find(c.file.string()), std::string::npos) << server->out();
        const auto refused = c.save();
        EXPECT_EQ(refused.first, 500) << refused.second;
        EXPECT_NE(refused.second.find(c.file.string() + " does not hold a JSON object, so it is left as it is"),
                  std::string::npos)
            << refused.second;
        EXPECT_EQ(read_file(c.file), R"(["not", "an", "object"])");
        write_file(c.file, "{}");
        EXPECT_EQ(c.save().first, 200) << c.file;
        EXPECT_NE(read_file(c.file), "{}");
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
    }
}

// A document the user linked to a file not there yet (a dotfiles folder): each route's save writes where the link
// leads and the link stays, as it does for a link to a file that is there; a link into a folder that is missing
// refuses the save, naming where it leads, and stays too.
TEST_F(DamagedFiles, ALinkToAFileNotThereYetStaysALinkAndTheSaveWritesWhereItLeads) {
    const fs::path dotfiles = dir_ / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(dir_ / "cache");
    write_file(dir_ / "tiny.gguf", "GGUF");
    const std::vector<std::pair<fs::path, std::function<std::pair<int, std::string>()>>> saves = {
        {config_ / "config.json",
         [&] {
             return post("/internal/set", {{"log_max_files", 7}});
         }},
        {config_ / "user_models.json",
         [&] {
             return post(
                 "/api/v1/models/register",
                 {{"model_name", "user.tiny"}, {"recipe", "llamacpp"}, {"checkpoint", (dir_ / "tiny.gguf").string()}});
         }},
        {config_ / "recipe_options.json",
         [&] {
             return post("/v1/models/user.tiny/options", {{"ctx_size", 2048}});
         }},
        {dir_ / "cache" / "aliases.json",
         [&] {
             return post("/internal/aliases", {{"alias", "a"}, {"target", "tiny"}});
         }},
    };
    fs::create_directories(config_);
    for (const auto& [file, save] : saves) fs::create_symlink(dotfiles / file.filename(), file);
    auto server = start("linked");
    for (const auto& [file, save] : saves) {
        const auto saved = save();
        EXPECT_EQ(saved.first, 200) << file << " " << saved.second;
        EXPECT_TRUE(fs::is_symlink(file)) << file;
        EXPECT_TRUE(file_json(dotfiles / file.filename()).is_object()) << file;
    }
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);

    const fs::path aliases = dir_ / "cache" / "aliases.json";
    fs::remove(aliases);
    fs::create_symlink(dir_ / "missing" / "aliases.json", aliases);
    server = start("missing");
    const auto refused = saves.back().second();
    EXPECT_EQ(refused.first, 500) << refused.second;
    EXPECT_NE(refused.second.find((dir_ / "missing").string()), std::string::npos) << refused.second;
    EXPECT_TRUE(fs::is_symlink(aliases));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
}

// Under a file-size limit (ulimit -f) a write past it is one failed write, answered as such, not the end of the
// server: the kernel's signal for it would end the process and every job and download it holds.
TEST_F(DamagedFiles, AWritePastTheFileSizeLimitIsAnErrorAnswerAndTheServerStays) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto server = start("limited", false);  // the child takes the limit at its start
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ASSERT_TRUE(server->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
        << server->out();
    httplib::Client client("127.0.0.1", port_);
    const nlohmann::json job = {{"inputs", {{"t", std::string(100000, 'y')}}},
                                {"steps", {{{"id", "a"}, {"op", "sleep"}, {"params", {{"ms", 1}}}}}}};
    const auto refused = client.Post("/v1/jobs", job.dump(), "application/json");
    ASSERT_TRUE(refused) << "the server ended\n" << server->out().substr(0, 2000);
    EXPECT_EQ(refused->status, 500) << refused->body;
    EXPECT_NE(refused->body.find("could not store the job"), std::string::npos) << refused->body;
    const auto live = client.Get("/live");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err().substr(0, 2000);
}

}  // namespace
