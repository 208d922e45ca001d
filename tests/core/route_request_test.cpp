// Binding a request's body to a route's arguments through the checks the
// registry compiles gives what binding through the schemas as written gives.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_request.h"
#include "server/core/route_schemas.h"
#include "server/core/schema_checks.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// with_query: the route also reads "limit" from the query. "caption" is also
// looked up by "label", the name "label" gives its alias "title".
RouteSpec aliased_spec(bool with_query = true) {
    RouteSpec spec{
        .id = "test.bind",
        .methods = {"POST"},
        .paths = {"bind"},
        .args = {body_arg("model", kNonEmptyStringSchema, "", {.required = true, .aliases = {"name", "model_name"}}),
                 body_arg("messages", array_schema(object_schema({{"role", kStringSchema}}, {"role"})), ""),
                 body_arg("count", {{"type", json::array({"integer", "null"})}, {"minimum", 1}}, ""),
                 body_arg("mode", enum_schema({"fast", "slow"}), ""), body_arg("format", const_schema("b64_json"), ""),
                 body_arg("tags", kStringMapSchema, ""),
                 body_arg("slug", {{"type", "string"}, {"pattern", "^[a-z]+$"}}, ""),
                 body_arg("options", object_schema({{"num_ctx", {{"type", "integer"}, {"minimum", 1}}}}), ""),
                 body_arg("seed", kIntegerSchema, "", {.forwarded = true}),
                 body_arg("label", kStringSchema, "", {.aliases = {"title"}}),
                 body_arg("caption", kNonEmptyStringSchema, "", {.aliases = {"label"}}),
                 query_arg("limit", kIntegerSchema, "")},
        .error_format = ErrorFormat::OpenAi};
    if (!with_query) spec.args.pop_back();
    return spec;
}

struct Bound {
    bool bound = false;
    int status = 0;
    std::string answer;
    json body;
    json params;
    bool as_sent = false;
    bool operator==(const Bound&) const = default;
};

Bound bind(const RouteSpec& spec, const std::string& body, const std::string& limit) {
    httplib::Request http;
    http.body = body;
    if (!limit.empty()) http.params.emplace("limit", limit);
    RouteRequest request(http, spec);
    request.collect_params();
    request.body = json::parse(body);
    request.body_as_sent = true;
    httplib::Response response;
    Bound result;
    result.bound = request.bind_arguments(response, false);
    result.status = response.status;
    result.answer = response.body;
    result.body = request.body;
    result.params = request.params;
    result.as_sent = request.body_as_sent;
    return result;
}

TEST(RouteRequestBinding, CompiledChecksBindAndRefuseAsTheSchemasAsWrittenDo) {
    const struct {
        const char* body;
        const char* limit;
        bool bound;
        const char* bound_body = nullptr;  // the body once bound, where a row says
    } cases[] = {
        {R"({"model": "m"})", "", true},
        {R"({"name": "m"})", "", true},
        {R"({"model_name": "m", "name": "n"})", "", true},
        {R"({"model": "", "name": "n"})", "", true},
        {R"({"model": "m", "name": ""})", "", true},
        {R"({"model": "", "name": ""})", "", false},
        {R"({"model": null, "name": "n"})", "", true},
        {R"({"model": null})", "", false},
        {R"({"name": 5})", "", false},
        {R"({})", "", false},
        {R"({"model": "m", "count": null, "mode": null, "seed": "not checked"})", "", true},
        {R"({"model": "m", "count": 0})", "", false},
        {R"({"model": "m", "count": 2.0, "mode": "slow", "format": "b64_json"})", "", true},
        {R"({"model": "m", "mode": "medium"})", "", false},
        {R"({"model": "m", "format": "url"})", "", false},
        {R"({"model": "m", "tags": {"a": "x", "b": 1}})", "", false},
        {R"({"model": "m", "slug": "abc"})", "", true},
        {R"({"model": "m", "slug": "aBc"})", "", false},
        {R"({"model": "m", "options": {"num_ctx": 0, "other": "x"}})", "", false},
        {R"({"model": "m", "messages": [{"role": "user"}, {"role": "tool", "content": 1}, {"content": 2}]})", "",
         false},
        {R"({"model": "m", "messages": [{"role": "user"}, {"role": ["x"]}]})", "", false},
        {R"({"messages": "hi", "count": 0, "mode": 1})", "", false},
        {R"({"model": "m"})", "7", true},
        {R"({"model": "m"})", "seven", false},
        {R"({"model": "m", "count": 0})", "seven", false},
        {R"({"model": "m", "title": "t"})", "", true, R"({"model": "m", "caption": "t"})"},
        {R"({"title": "t", "model": "m", "caption": "c"})", "", true, R"({"model": "m", "caption": "c"})"},
        {R"({"model": "m", "label": "l", "title": "t"})", "", true, R"({"model": "m", "caption": "l"})"},
        {R"({"model": "m", "title": "t", "label": null})", "", true, R"({"model": "m", "caption": "t"})"},
        {R"({"model": "m", "title": "", "caption": "c"})", "", true, R"({"model": "m", "caption": "c"})"},
        {R"({"model": "m", "title": "", "label": null})", "", false},
        {R"({"model": "m", "title": ""})", "", false},
        {R"({"model": "m", "label": "l", "caption": null})", "", true, R"({"model": "m", "caption": "l"})"},
        {R"({"model": "m", "title": 5})", "", false},
        {R"({"model": "m", "title": "t", "caption": 5})", "", false},
        {R"({"model": "m", "title": "t", "label": ["l"]})", "", false},
    };
    for (const bool with_query : {true, false}) {
        const RouteSpec as_written = aliased_spec(with_query);
        RouteSpec compiled = aliased_spec(with_query);
        compiled.arg_checks = compile_arg_checks(compiled.args);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.body) + " limit=" + c.limit + (with_query ? "" : ", limit not an argument"));
            const Bound old_way = bind(as_written, c.body, c.limit);
            const Bound new_way = bind(compiled, c.body, c.limit);
            if (with_query) {
                EXPECT_EQ(new_way.bound, c.bound) << new_way.answer;
            }
            if (c.bound_body) {
                EXPECT_EQ(new_way.body, json::parse(c.bound_body));
            }
            EXPECT_EQ(new_way.status, old_way.status);
            EXPECT_EQ(new_way.answer, old_way.answer);
            EXPECT_EQ(new_way.body, old_way.body);
            EXPECT_EQ(new_way.params, old_way.params);
            EXPECT_EQ(new_way.as_sent, old_way.as_sent);
        }
    }
}

// A route whose arguments changed after its checks were compiled is bound by
// its own arguments' schemas.
TEST(RouteRequestBinding, ChecksOfAnotherArgumentListAreNotUsed) {
    RouteSpec spec = aliased_spec();
    spec.arg_checks = compile_arg_checks(spec.args);
    spec.args.insert(spec.args.begin(), body_arg("extra", kIntegerSchema, ""));
    const Bound refused = bind(spec, R"({"model": "m", "extra": "x"})", "");
    EXPECT_FALSE(refused.bound);
    EXPECT_EQ(
        refused.answer,
        R"({"error":{"code":"invalid_argument","message":"Invalid value for 'extra': expected integer","type":"invalid_request_error"}})");
}

}  // namespace
