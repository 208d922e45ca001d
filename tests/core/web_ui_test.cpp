/*
 * Checks the web UI at three levels: how a status page template is filled, how the models script
 * follows a changing model set, and how files are served from a directory. The page and file tests
 * call WebUi's static functions on literal input. The models tests share a fixture that wires a
 * real catalog and router to a WebUi through a ServerContext, then compare each script with one
 * rebuilt from the catalog and router at that moment. One of them changes the models on the main
 * thread while reader threads keep asking for the script.
 */
#include "server/core/web_ui.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/models/catalog_model_manager.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/model_json_view.h"
#include "tests/support/call_counts.h"
#include "tests/support/directory_artifacts.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_backend_server.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

// A placeholder that occurs twice is filled both times, while an unknown one such as {{OTHER}}
// stays in the page as text. The downloads argument is left out here, which must give an empty
// array rather than a missing script.
TEST(StatusPage, ReplacesEveryPlaceholderOnce) {
    const std::string page =
        "{{SERVER_PORT}}|{{SERVER_PORT}}|{{PLATFORM_JS}}|{{OTHER}}|{{SERVER_MODELS_JS}}|{{SERVER_DOWNLOADS_JS}}";
    const std::string filled = WebUi::fill_status_page(page, 13305, nlohmann::json::object(), "Linux");
    EXPECT_EQ(filled,
              "13305|13305|<script>window.PLATFORM = 'Linux';</script>|{{OTHER}}|"
              "<script>window.SERVER_MODELS = {};</script>|<script>window.SERVER_DOWNLOADS = [];</script>");
}

TEST(StatusPage, ModelTextCannotInsertMarkupOrPlaceholders) {
    nlohmann::json models = nlohmann::json::object();
    models["evil</script><script>alert(1)</script>"] = {{"name", "{{PLATFORM_JS}} {{SERVER_PORT}}"}};
    // A download's model name is outside text too.
    const nlohmann::json downloads = {{{"model_name", "user.x</script><script>alert(1)</script>"}}};
    const std::string filled = WebUi::fill_status_page(
        "<head>{{SERVER_MODELS_JS}}{{SERVER_DOWNLOADS_JS}}</head>{{PLATFORM_JS}}", 8000, models, "Linux", downloads);
    EXPECT_NE(filled.find("<script>window.SERVER_DOWNLOADS = [{\"model_name\":\"user.x\\u003c/script>"),
              std::string::npos)
        << filled;
    // Only our own script element exists, and the model's text keeps its placeholders verbatim.
    EXPECT_EQ(filled.find("</script><script>alert"), std::string::npos);
    EXPECT_NE(filled.find("\\u003c/script>"), std::string::npos);
    EXPECT_NE(filled.find("{{PLATFORM_JS}} {{SERVER_PORT}}"), std::string::npos);
    // The template has no port placeholder of its own, so 8000 could appear only if the one inside
    // the model's name had been filled.
    EXPECT_EQ(filled.find("8000"), std::string::npos);
}

TEST(StatusPage, InvalidUtf8IsReplacedNotFatal) {
    nlohmann::json models = nlohmann::json::object();
    // The hex escape \xfe ends before the "n", which is not a hex digit, so the key holds exactly
    // two bad bytes. The value ends in a lead byte without its continuation. By default nlohmann's
    // dump throws on such strings.
    models["bad\xff\xfename"] = {{"recipe", "x\xc3"}};
    std::string filled;
    EXPECT_NO_THROW(filled = WebUi::fill_status_page("{{SERVER_MODELS_JS}}", 1, models, "Linux"));
    // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two of them stand
    // between "bad" and "name".
    EXPECT_NE(filled.find("bad\xef\xbf\xbd\xef\xbf\xbdname"), std::string::npos);
    EXPECT_FALSE(WebUi::platform_name().empty());
}

// The status page's models over a real model set and router whose backends are test servers.
class StatusPageModelsTest : public ::testing::Test {
protected:
    StatusPageModelsTest() : config_(shipped_defaults()) {
        write_file(dir_ / "resources" / "server_models.json", R"({
          "Chat-GGUF": {"checkpoint": "org/Chat-GGUF:Q4_0", "recipe": "llamacpp", "labels": ["chat"]},
          "Embed-GGUF": {"checkpoint": "org/Embed-GGUF:Q8_0", "recipe": "llamacpp", "labels": ["embeddings"]}
        })");
        write_file(dir_ / "files" / "Chat-GGUF.gguf", "GGUF");
        write_file(dir_ / "files" / "Embed-GGUF.gguf", "GGUF");
        ModelManagerOptions options;
        options.cache_dir = (dir_ / "cache").string();
        options.config_dir = (dir_ / "config").string();
        options.resources_dir = (dir_ / "resources").string();
        options.host_availability = [] {
            models::HostAvailability host;
            host.system_ram_gb = 64;
            return host;
        };
        options.artifact_store = std::make_shared<testing::DirectoryArtifacts>(
            dir_ / "files", std::set<std::string>{"Chat-GGUF", "Embed-GGUF"});
        models_ = std::make_unique<CatalogModelManager>(std::move(options));
        RouterOptions router_options;
        router_options.vram_sampler = [] { return -1.0; };
        // Every call builds a new backend with its own script, so ending one model's backend
        // leaves the other's alone.
        router_options.backend_factory = [](const ModelInfo&) {
            return std::make_unique<testing::TestBackendServer>(std::make_shared<testing::BackendScript>());
        };
        router_ = std::make_unique<Router>(config_, *models_, nullptr, std::move(router_options));
        ctx_.model_manager = models_.get();
        ctx_.router = router_.get();
        ui_ = std::make_unique<WebUi>(&ctx_);
    }

    // The script as the models and the router answer one by one now.
    std::string reference() const {
        // Asks the catalog and the router directly and never calls models_script_now(), so a stale
        // script there shows up as a difference. Only the final formatting, models_script(), is
        // WebUi's.
        nlohmann::json models = nlohmann::json::object();
        for (const auto& [name, info] : models_->get_models()) {
            // The assignment yields the stored element, so row refers to the entry inside models
            // and the two fields set below land there.
            nlohmann::json& row = models[name] = model_summary_json(*models_, name, info);
            row["downloaded"] = info.downloaded;
            row["loaded"] = router_->is_model_loaded(name);
        }
        return WebUi::models_script(models);
    }
    void load(const std::string& name) {
        router_->load_model(name, models_->get_model_info(name), models::RecipeOptions("llamacpp", {}));
    }

    // Members are destroyed in reverse order: the WebUi goes before the context it was given, the
    // router and catalog after that, and the directory holding their files last. Keep this order,
    // since ctx_ holds plain pointers to the catalog and router.
    ScopedTempDir dir_;
    RuntimeConfig config_;
    std::unique_ptr<CatalogModelManager> models_;
    std::unique_ptr<Router> router_;
    ServerContext ctx_;
    std::unique_ptr<WebUi> ui_;
};

TEST_F(StatusPageModelsTest, ModelsThatStayTheSameAreHandedOutWithoutALockOrAFileStat) {
    load("Chat-GGUF");
    const std::string expected = reference();
    // Makes sure the load shows in the expected text; otherwise the comparisons below could pass
    // on a list with nothing loaded.
    ASSERT_NE(expected.find(R"("loaded":true)"), std::string::npos) << expected;
    // This call also lets any building of the script happen before counting begins.
    EXPECT_EQ(*ui_->models_script_now(), expected);
    // Sized before the count starts and compared after it ends, so the counted scope holds little
    // besides the hundred calls.
    std::vector<std::shared_ptr<const std::string>> scripts(100);
    testing::CallTally tally;
    {
        testing::CallCounts counts;
        for (auto& script : scripts) script = ui_->models_script_now();
        tally = counts.tally();
    }
    EXPECT_EQ(tally.locks, 0);
    EXPECT_EQ(tally.stats, 0);
    for (const auto& script : scripts) EXPECT_EQ(*script, expected);
}

TEST_F(StatusPageModelsTest, ReadersGetWholeModelListsInTheOrderTheModelsChanged) {
    std::vector<std::string> states = {reference()};
    EXPECT_EQ(*ui_->models_script_now(), states[0]);
    constexpr int kReaders = 8;
    // Each reader's scripts, each one other than the one before it.
    std::vector<std::vector<std::string>> seen(kReaders);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (auto& scripts : seen) {
        // The reference in scripts names this reader's own element of seen, which is never resized
        // while threads run. Each reader writes only its element, and the main thread looks at
        // them after the joins, so no lock is needed.
        readers.emplace_back([&] {
            while (!stop) {
                const auto script = ui_->models_script_now();
                if (scripts.empty() || scripts.back() != *script) scripts.push_back(*script);
            }
        });
    }
    struct Step {
        std::function<void()> change;
        bool child_ends = false;  // seen within a millisecond, as a child's end is
    };
    // The order matters. Embed-GGUF must be loaded before its server can be looked up and killed,
    // and each step must give a list not seen before. With Kit registered before the last unload,
    // the final list differs from the first, although neither shows a loaded model.
    const Step steps[] = {
        {[&] { load("Embed-GGUF"); }},
        {[&] { load("Chat-GGUF"); }},
        {[&] { dynamic_cast<testing::TestBackendServer&>(*router_->find_server("Embed-GGUF")).kill(); }, true},
        {[&] {
            models_->register_model_definition(
                "user.Kit", {{"recipe", "collection.omni"}, {"components", {"Chat-GGUF", "Embed-GGUF"}}},
                {.allow_without_checkpoint = true, .is_admin = true});
        }},
        {[&] { router_->unload_model("Chat-GGUF"); }},
    };
    for (const Step& step : steps) {
        // Gives the readers time to fetch the current state before it changes. They may still miss
        // one, which the check at the end allows.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        step.change();
        states.push_back(reference());
        // The first request after the change shows it; the first a millisecond after a child's end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // For steps without child_ends the condition is false at once, so the check below judges
        // the very first answer. For the killed backend it polls for up to a second, and a script
        // that never changes then fails that check.
        while (step.child_ends && *ui_->models_script_now() != states.back() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A fatal assertion here would return while the readers are still joinable, and destroying
        // such a thread ends the process.
        EXPECT_EQ(*ui_->models_script_now(), states.back()) << states.size() - 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto& reader : readers) reader.join();
    // The search below finds a state by its text, so two equal states would make its position
    // ambiguous.
    ASSERT_EQ(std::set<std::string>(states.begin(), states.end()).size(), states.size());
    for (const auto& scripts : seen) {
        // The search resumes at the last state found and never goes back. A reader that saw states
        // 0, 2 and 5 passes, one that saw 2 and then 1 fails, and so does a script mixing two
        // states.
        auto at = states.begin();
        for (const std::string& script : scripts) {
            const auto found = std::find(at, states.end(), script);
            ASSERT_NE(found, states.end())
                << "models of no state, or of one before a state the reader had seen: " << script;
            at = found;
        }
        EXPECT_EQ(scripts.back(), states.back());
    }
}

TEST(ServeFile, ConfinedToItsDirectory) {
    ScopedTempDir dir;
    write_file(dir / "app" / "main.js", "js");
    write_file(dir / "app" / "v1.2" / "readme", "r");
    write_file(dir / "secret.txt", "secret");
    const std::string app = (dir / "app").string();
    struct Case {
        const char* relative;
        int status;
        const char* type;
    };
    // The secret file exists, so its 403 comes from leaving the directory, not from a missing
    // file. In v1.2/readme the dot belongs to the directory and must not count as an extension. A
    // directory, or a name that is not valid UTF-8, is answered like a missing file.
    const Case cases[] = {
        {"main.js", 200, "text/javascript"},  {"v1.2/readme", 200, "application/octet-stream"},
        {"../secret.txt", 403, "text/plain"}, {"/etc/passwd", 403, "text/plain"},
        {"missing.css", 404, "text/plain"},   {"v1.2", 404, "text/plain"},
        {"main\xff.js", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        httplib::Response res;
        WebUi::serve_file(app, c.relative, res);
        EXPECT_EQ(res.status, c.status) << c.relative;
        EXPECT_EQ(res.get_header_value("Content-Type"), c.type) << c.relative;
        // This covers error bodies too: a refusal that repeated the requested path would fail
        // here, because "secret" is part of that file's name.
        EXPECT_EQ(res.body.find("secret"), std::string::npos) << c.relative;
        if (c.status == 200) {
            EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << c.relative;
        }
    }
}

// Matching is case-sensitive and on the whole extension, so JS is not js. Anything unlisted, or
// without an extension, gets the generic binary type.
TEST(ServeFile, ContentTypesByExactExtension) {
    EXPECT_STREQ(WebUi::content_type_for("a.woff2"), "font/woff2");
    EXPECT_STREQ(WebUi::content_type_for("a.JS"), "application/octet-stream");
    EXPECT_STREQ(WebUi::content_type_for("a.htm"), "application/octet-stream");
    EXPECT_STREQ(WebUi::content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace nimbo
