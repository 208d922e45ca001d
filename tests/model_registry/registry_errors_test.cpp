#include "server/model_registry/registry_errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nimbo::models {
namespace {

using nlohmann::json;

// "pass", or the class and text of what the envelope check threw.
std::string envelope(const char* answer) {
    try {
        check_modelscope_envelope(json::parse(answer), "org/name");
        return "pass";
    } catch (const RegistryNotFoundError& e) {
        return std::string("not found: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ModelScopeEnvelope, PassesSuccessAndNamesTheFailure) {
    const struct {
        const char* answer;
        const char* expected;
    } cases[] = {
        {R"({"Code": 200, "Success": true})", "pass"},
        {R"({"Code": 0})", "pass"},
        {R"({"code": "OK"})", "pass"},
        {R"({"code": "success"})", "pass"},
        {R"([1, 2])", "pass"},
        {R"({"Code": 1.5})", "pass"},
        {R"({"Code": true, "Success": "false"})", "pass"},
        {R"({"Code": 200, "Success": false, "Message": ""})",
         "error: ModelScope API rejected the request (code 200) for org/name"},
        {R"({"Code": 10010205, "Message": "Model does not exist"})",
         "not found: ModelScope repository not found or not accessible: org/name (Model does not exist (code "
         "10010205))"},
        {R"({"Success": false, "Message": "Model org/name does not exist"})",
         "not found: ModelScope repository not found or not accessible: org/name (Model org/name does not exist)"},
        {R"({"Code": "E3001"})",
         "not found: ModelScope repository not found or not accessible: org/name (ModelScope API rejected the "
         "request (code E3001))"},
        {R"({"Code": "busy", "msg": "ACCESS Denied here"})",
         "not found: ModelScope repository not found or not accessible: org/name (ACCESS Denied here (code busy))"},
        {R"({"Code": -7, "Message": "quota exceeded"})", "error: quota exceeded (code -7) for org/name"},
        {R"({"Code": 1.5, "Success": false, "Message": "failed"})", "error: failed for org/name"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope(c.answer), c.expected) << c.answer;
}

TEST(RegistryFieldReaders, TakeTheFirstUsableKeyAndNeverThrow) {
    const json entry = json::parse(R"({"path": 5, "name": "n", "empty": "", "list": ["a", 1, "b"], "one": "x",
        "bad": "abc", "count": "42 downloads", "neg": -3, "float": 2.5, "huge": "99999999999999999999"})");
    EXPECT_EQ(first_string(entry, {"path", "name"}), "n");
    EXPECT_EQ(first_string(entry, {"empty", "name"}), "");
    EXPECT_EQ(first_string(json::array(), {"name"}), "");
    EXPECT_EQ(string_list(entry, {"path", "list"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(string_list(entry, {"one", "list"}), (std::vector<std::string>{"x"}));
    EXPECT_EQ(first_count(entry, {"bad", "count"}, 9), 42u);
    EXPECT_EQ(first_count(entry, {"neg"}, 9), 0u);
    EXPECT_EQ(first_count(entry, {"float", "huge", "missing"}, 9), 9u);

    const struct {
        const char* entry;
        uint64_t size;
    } sizes[] = {
        {R"({"size": "12abc"})", 12},      {R"({"size": "abc", "Size": 7})", 0},
        {R"({"size": -4, "Size": 7})", 0}, {R"({"size": 1.5, "Size": 7})", 7},
        {R"({"FileSize": 3})", 3},         {R"("12")", 0},
    };
    for (const auto& c : sizes) EXPECT_EQ(file_size_of(json::parse(c.entry)), c.size) << c.entry;
}

}  // namespace
}  // namespace nimbo::models
