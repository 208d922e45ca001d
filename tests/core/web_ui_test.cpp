#include "server/core/web_ui.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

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
    EXPECT_EQ(filled.find("8000"), std::string::npos);
}

TEST(StatusPage, InvalidUtf8IsReplacedNotFatal) {
    nlohmann::json models = nlohmann::json::object();
    models["bad\xff\xfename"] = {{"recipe", "x\xc3"}};
    std::string filled;
    EXPECT_NO_THROW(filled = WebUi::fill_status_page("{{SERVER_MODELS_JS}}", 1, models, "Linux"));
    EXPECT_NE(filled.find("bad\xef\xbf\xbd\xef\xbf\xbdname"), std::string::npos);
    EXPECT_FALSE(WebUi::platform_name().empty());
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
    const Case cases[] = {
        {"main.js", 200, "text/javascript"},  {"v1.2/readme", 200, "application/octet-stream"},
        {"../secret.txt", 403, "text/plain"}, {"/etc/passwd", 403, "text/plain"},
        {"missing.css", 404, "text/plain"},   {"v1.2", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        httplib::Response res;
        WebUi::serve_file(app, c.relative, res);
        EXPECT_EQ(res.status, c.status) << c.relative;
        EXPECT_EQ(res.get_header_value("Content-Type"), c.type) << c.relative;
        EXPECT_EQ(res.body.find("secret"), std::string::npos) << c.relative;
        if (c.status == 200) {
            EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << c.relative;
        }
    }
}

TEST(ServeFile, ContentTypesByExactExtension) {
    EXPECT_STREQ(WebUi::content_type_for("a.woff2"), "font/woff2");
    EXPECT_STREQ(WebUi::content_type_for("a.JS"), "application/octet-stream");
    EXPECT_STREQ(WebUi::content_type_for("a.htm"), "application/octet-stream");
    EXPECT_STREQ(WebUi::content_type_for("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace nimbo
