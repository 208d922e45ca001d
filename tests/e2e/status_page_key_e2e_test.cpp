// The status page of the real nimbarid with and without an API key: a server
// with a key serves the page to a request without it, but with nothing the
// keyed routes refuse (no model, no local path, no download, no platform)
// and with the script that asks for the key; a request with the key gets the
// whole page, as /api/v1 answers it; a server without a key serves the page
// as its template filled with its data, nothing added.

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/web_ui.h"
#include "tests/e2e/nimbarid_child.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

namespace {

using nimbo::testing::Nimbarid;
using nimbo::testing::ScopedTempDir;

// The JSON a page's "window.<name> = ...;</script>" assigns; null without one.
nlohmann::json assigned(const std::string& page, const std::string& name) {
    const std::string marker = "window." + name + " = ";
    const size_t start = page.find(marker);
    if (start == std::string::npos) return nullptr;
    const size_t end = page.find(";</script>", start);
    return nlohmann::json::parse(page.substr(start + marker.size(), end - start - marker.size()), nullptr, false);
}

class StatusPageKey : public ::testing::Test {
protected:
    void start(std::map<std::string, std::string> env) {
        nimbo::testing::write_file(extra() / "tiny.gguf", "");
        // Until system information is known no recipe counts as supported here.
        nimbo::testing::write_file(
            dir_ / "config" / "config.json",
            nlohmann::json{{"extra_models_dir", extra().string()}, {"disable_model_filtering", true}}.dump());
        port_ = nimbo::testing::free_loopback_port();
        server_ = std::make_unique<Nimbarid>(
            dir_,
            std::vector<std::string>{"--no-broadcast", "--port", std::to_string(port_), "--host", "127.0.0.1",
                                     (dir_ / "cache").string(), (dir_ / "config").string()},
            std::move(env));
        ASSERT_TRUE(server_->wait_for_output("HTTP server listening on 127.0.0.1:" + std::to_string(port_)))
            << server_->out() << server_->err();
    }

    std::string page(const std::string& path, const httplib::Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", port_);
        const auto answer = client.Get(path, headers);
        if (!answer) return "no answer";
        EXPECT_EQ(answer->status, 200) << path;
        return answer->body;
    }

    std::filesystem::path extra() const { return dir_ / "extra"; }

    void stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(), 0);
    }

    ScopedTempDir dir_;
    int port_ = 0;
    std::unique_ptr<Nimbarid> server_;
};

TEST_F(StatusPageKey, WithAKeySetThePageCarriesNothingTheKeyedRoutesRefuseUntilTheKeyIsGiven) {
    start({{"NIMBARI_API_KEY", "api-key"}, {"NIMBARI_ADMIN_API_KEY", "admin-key"}});
    for (const auto& [path, headers] :
         std::vector<std::pair<std::string, httplib::Headers>>{{"/", {}},
                                                               {"/static/index.html", {}},
                                                               {"/", {{"Authorization", "Bearer wrong-key"}}},
                                                               {"/", {{"x-api-key", "api-key-but-longer"}}}}) {
        const std::string locked = page(path, headers);
        EXPECT_EQ(assigned(locked, "SERVER_MODELS"), nlohmann::json::object()) << path;
        EXPECT_EQ(assigned(locked, "SERVER_DOWNLOADS"), nlohmann::json::array()) << path;
        EXPECT_NE(locked.find("<script>window.PLATFORM = '';</script>"), std::string::npos) << path;
        EXPECT_EQ(locked.find("tiny"), std::string::npos) << path;
        EXPECT_EQ(locked.find(extra().string()), std::string::npos) << path;
        // The page asks for the key, before its own scripts run.
        const size_t prompt = locked.find(nimbo::WebUi::api_key_prompt());
        EXPECT_NE(prompt, std::string::npos) << path;
        EXPECT_LT(prompt, locked.find("</head>")) << path;
    }
    // The keyed route the page loads itself from refuses it as every keyed route does.
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(client.Get("/api/v1")->status, 401);
    EXPECT_EQ(client.Get("/v1/models")->status, 401);

    for (const httplib::Headers& key :
         {httplib::Headers{{"Authorization", "Bearer api-key"}}, httplib::Headers{{"x-api-key", "admin-key"}}}) {
        const std::string whole = page("/", key);
        const nlohmann::json models = assigned(whole, "SERVER_MODELS");
        ASSERT_TRUE(models.contains("tiny")) << whole.substr(0, 2000);
        EXPECT_EQ(models["tiny"]["checkpoint"], (extra() / "tiny.gguf").string());
        EXPECT_EQ(whole.find(nimbo::WebUi::api_key_prompt()), std::string::npos);
        EXPECT_EQ(whole, page("/api/v1", key));
        EXPECT_EQ(whole, page("/static/index.html", key));
    }
    stop();
}

TEST_F(StatusPageKey, WithoutAKeyThePageIsItsTemplateFilledWithTheServersData) {
    start({});
    const std::string served = page("/");
    const nlohmann::json models = assigned(served, "SERVER_MODELS");
    ASSERT_TRUE(models.is_object() && models.contains("tiny")) << served.substr(0, 2000);
    const std::string filled = nimbo::WebUi::fill_status_page(
        nimbo::testing::read_file(nimbo::testing::source_dir() + "/resources/static/index.html"), port_, models,
        nimbo::WebUi::platform_name(), assigned(served, "SERVER_DOWNLOADS"));
    EXPECT_EQ(served, filled);
    EXPECT_EQ(page("/api/v1"), served);
    EXPECT_EQ(page("/static/index.html"), served);
    stop();
}

}  // namespace
