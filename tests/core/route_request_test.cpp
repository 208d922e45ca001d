// Binding a request's body to a route's arguments through the checks the
// registry compiles gives what binding through the schemas as written gives,
// and a request frees its body whatever its shape.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_request.h"
#include "server/core/route_schemas.h"
#include "server/core/schema_checks.h"
#include "tests/support/random_json.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// with_query: the route also reads "limit" from the query. "caption" is also
// looked up by "label", the name "label" gives its alias "title".
RouteSpec aliased_spec(bool with_query = true) {
    // Between them the body arguments cover a type list with a minimum, an enum, a constant, a
    // pattern, a string map and nested objects, so a body can break one kind of check at a time.
    // "label" stands before "caption", and the rows below expect a sent "title" to end up under
    // "caption".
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
    // "limit" is the last argument, so removing the last one drops it and nothing else. An
    // argument added to the list must go before it.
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
    // An empty limit leaves the parameter out of the query, which is not the same as sending it
    // without text.
    if (!limit.empty()) http.params.emplace("limit", limit);
    RouteRequest request(http, spec);
    request.collect_params();
    httplib::Response response;
    // A parse failure fails the test here instead of passing for a refused binding, so the bodies
    // given to bind() must be valid JSON.
    EXPECT_TRUE(request.arriving.parse(spec, http.body, request.body, response)) << body;
    Bound result;
    // The verdict is the return value, while the status and text of a refusal are read from the
    // response. The body is copied after this call because binding can change it, as when a value
    // sent under an alias moves to the argument's name.
    result.bound = request.bind_arguments(response, false);
    result.status = response.status;
    result.answer = response.body;
    result.body = request.body;
    result.params = request.params;
    result.as_sent = request.arriving.send_as_sent(http.body, false) != nullptr;
    return result;
}

TEST(RouteRequestBinding, CompiledChecksBindAndRefuseAsTheSchemasAsWrittenDo) {
    // The verdict in a row holds for the route that reads "limit". A blank or null value under one
    // name does not hide a usable one under another: {"model": "", "name": "n"} binds, while
    // {"model": "", "name": ""} is refused. A value of the wrong type is not passed over in this
    // way: "caption": 5 is refused although "title" is usable.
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
    // The second pass still sends "limit" where a row has one, but to a route that does not read
    // it, so a stray query parameter goes through both specs too.
    for (const bool with_query : {true, false}) {
        const RouteSpec as_written = aliased_spec(with_query);
        RouteSpec compiled = aliased_spec(with_query);
        // Nothing but the checks sets the two specs apart, so a difference between their results
        // comes from the checks.
        compiled.arg_checks = compile_arg_checks(compiled.args);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.body) + " limit=" + c.limit + (with_query ? "" : ", limit not an argument"));
            const Bound old_way = bind(as_written, c.body, c.limit);
            const Bound new_way = bind(compiled, c.body, c.limit);
            // Without "limit" as an argument a row's verdict may not hold: {"model": "m"} with
            // "seven" is refused only because that text is no integer. The comparisons of the two
            // specs below run in both passes.
            if (with_query) {
                EXPECT_EQ(new_way.bound, c.bound) << new_way.answer;
            }
            if (c.bound_body) {
                EXPECT_EQ(new_way.body, json::parse(c.bound_body));
            }
            // These run for refused rows as well, so a refusal must leave the same body and params
            // behind, not just give the same answer.
            EXPECT_EQ(new_way.status, old_way.status);
            EXPECT_EQ(new_way.answer, old_way.answer);
            EXPECT_EQ(new_way.body, old_way.body);
            EXPECT_EQ(new_way.params, old_way.params);
            EXPECT_EQ(new_way.as_sent, old_way.as_sent);
        }
    }
}

// A route without aliases, its body arguments out of the order of their names:
// "stream" comes before "max_tokens", and "zone" is required after both.
// stream_twice: "stream" is bound a second time, last.
RouteSpec plain_spec(bool stream_twice = false) {
    // Optional arguments stand between the required "model" and the required "zone", so one body
    // can break an optional argument and also lack a later required one. The answer then shows
    // which of the two was found first.
    RouteSpec spec{
        .id = "test.plain",
        .methods = {"POST"},
        .paths = {"plain"},
        .args = {body_arg("messages", array_schema(object_schema({{"role", kStringSchema}}, {"role"})), "",
                          {.required = true}),
                 body_arg("model", kStringSchema, "", {.required = true}), body_arg("stream", kBooleanSchema, ""),
                 body_arg("seed", kIntegerSchema, "", {.forwarded = true}),
                 body_arg("count", {{"type", json::array({"integer", "null"})}, {"minimum", 1}}, ""),
                 body_arg("max_tokens", {{"type", "integer"}, {"minimum", 1}, {"maximum", 2147483647}}, ""),
                 body_arg("mode", enum_schema({"fast", "slow"}), ""), body_arg("tools", kArraySchema, ""),
                 body_arg("zone", kNonEmptyStringSchema, "", {.required = true})},
        .error_format = ErrorFormat::OpenAi};
    if (stream_twice) spec.args.push_back(body_arg("stream", kBooleanSchema, ""));
    return spec;
}

// Random bodies of the names the routes read (and some they do not), each
// with a value that fits, is null or blank, or breaks a schema, in any order
// and some repeated: the compiled checks bind, refuse and change each as the
// schemas as written do, naming the same argument first.
TEST(RouteRequestBinding, RandomBodiesBindAsTheSchemasAsWrittenBindThem) {
    // Beside arguments and aliases the list has names that no route here reads: "other", the empty
    // name, and "Model", which differs from "model" only in case.
    static const char* const kNames[] = {"model",  "name",       "model_name", "messages", "count", "mode",  "format",
                                         "tags",   "slug",       "options",    "seed",     "label", "title", "caption",
                                         "stream", "max_tokens", "tools",      "zone",     "other", "",      "Model"};
    // Several values sit at the edge of a schema: 0 and -1 are below the minimum of 1, 2147483648
    // is one above the maximum of "max_tokens", and 2.0 is a whole number written as a fraction,
    // which the table above expects "count" to accept.
    static const char* const kValues[] = {R"("m")",
                                          R"("")",
                                          "null",
                                          "0",
                                          "2",
                                          "2.0",
                                          "-1",
                                          "2147483648",
                                          "true",
                                          R"("fast")",
                                          R"("medium")",
                                          R"("b64_json")",
                                          R"("aBc")",
                                          "[]",
                                          R"([{"role":"user"}])",
                                          R"([{"role":1}])",
                                          R"([{"content":"x"}])",
                                          R"({"a":"x"})",
                                          R"({"a":1})",
                                          R"({"num_ctx":0})",
                                          R"({"num_ctx":4})"};
    nimbo::testing::RandomJson random(76);
    for (const int route : {0, 1, 2}) {
        const RouteSpec as_written = route == 0 ? plain_spec() : route == 1 ? plain_spec(true) : aliased_spec();
        const RouteSpec compiled = [&] {
            RouteSpec spec = as_written;
            spec.arg_checks = compile_arg_checks(spec.args);
            return spec;
        }();
        // Counted anew for each route. The bounds after the rounds ask for at least 101 bodies
        // that bind and, as 2899 of 3000 is the most allowed, at least 101 that are refused.
        // Without them the comparisons could pass with nearly every body refused.
        int bound = 0;
        for (int round = 0; round < 3000; ++round) {
            // Half the bodies lead with what the route requires, so that many bind.
            std::string text = random.pick(2) ? "{" : R"({"messages":[{"role":"user"}],"model":"m","zone":"z")";
            // pick(n) gives an index below n, so at most five members are added, and zero leaves
            // "{}" or the lead alone. Picks are independent, so a name may come twice or repeat
            // one from the lead. The comma is left out while the text is still just the opening
            // brace.
            for (std::size_t n = random.pick(6); n > 0; --n)
                text += std::string(text.size() > 1 ? "," : "") + "\"" + kNames[random.pick(std::size(kNames))] +
                        "\":" + kValues[random.pick(std::size(kValues))];
            text += "}";
            const std::string& body = text;
            // About a quarter of the bodies go with a limit that is no integer, and the rest are
            // split between a good one and none. On the plain routes it is a parameter that no
            // argument reads.
            const std::string limit = random.pick(4) == 0 ? "seven" : random.pick(2) ? "7" : "";
            SCOPED_TRACE(body + " limit=" + limit);
            const Bound old_way = bind(as_written, body, limit);
            const Bound new_way = bind(compiled, body, limit);
            EXPECT_EQ(new_way.bound, old_way.bound);
            EXPECT_EQ(new_way.status, old_way.status);
            EXPECT_EQ(new_way.answer, old_way.answer);
            EXPECT_EQ(new_way.body, old_way.body);
            EXPECT_EQ(new_way.params, old_way.params);
            EXPECT_EQ(new_way.as_sent, old_way.as_sent);
            bound += new_way.bound;
        }
        // Both verdicts are common enough to be compared.
        EXPECT_GT(bound, 100);
        EXPECT_LT(bound, 2900);
    }
}

// A route whose arguments changed after its checks were compiled is bound by
// its own arguments' schemas.
TEST(RouteRequestBinding, ChecksOfAnotherArgumentListAreNotUsed) {
    RouteSpec spec = aliased_spec();
    spec.arg_checks = compile_arg_checks(spec.args);
    // Inserting at the front moves the other arguments one place on, while arg_checks still holds
    // what was compiled for the old list. Taken by position, the first check would be the one made
    // for "model".
    spec.args.insert(spec.args.begin(), body_arg("extra", kIntegerSchema, ""));
    // "x" would pass as a "model", so the old checks taken by position would not give the answer
    // expected here.
    const Bound refused = bind(spec, R"({"model": "m", "extra": "x"})", "");
    EXPECT_FALSE(refused.bound);
    EXPECT_EQ(
        refused.answer,
        R"({"error":{"code":"invalid_argument","message":"Invalid value for 'extra': expected integer","type":"invalid_request_error"}})");
}

// A body of any shape and depth is freed with its request, once: the
// sanitizers see every value freed, and no depth exhausts the stack.
TEST(RouteRequestTeardown, ABodyOfAnyShapeOrDepthIsFreedWithItsRequest) {
    // Even steps open an array and odd ones an object with an array in it, so the closing loop
    // runs backwards to match them. nested(2) gives [{"a":[1,"two",{"leaf":"..."}]}], and 300000
    // steps put 450000 containers around the leaf.
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += i % 2 ? R"({"a":[1,"two",)" : "[";
        text += R"({"leaf":"text long enough to be allocated"})";
        for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "]}" : "]";
        return text;
    };
    std::vector<std::string> bodies = {"{}", "[]", "null", R"("a string long enough to be allocated")"};
    for (const int depth : {1, 2, 63, 64, 65, 66, 129, 300000}) bodies.push_back(nested(depth));
    nimbo::testing::RandomJson random(77);
    for (int round = 0; round < 500; ++round) bodies.push_back(random.value(0));
    const RouteSpec spec = plain_spec();
    httplib::Request http;
    for (const std::string& text : bodies) {
        json body = json::parse(text);
        // Copying and comparing JSON values recurse with their depth, so both are done for short
        // texts only. The body of 66 steps is under 1000 characters and is copied; that of 129 is
        // over and leaves a null here, as the deepest one does.
        const json copy = text.size() < 1000 ? body : json();
        {
            RouteRequest request(http, spec);
            // Moved, so the request owns the parsed value itself and frees it at the end of this
            // block, before the copy is checked.
            request.body = std::move(body);
            request.params["p"] = copy;
        }
        // What a request held was its own: a copy made before is whole.
        if (text.size() < 1000) {
            EXPECT_EQ(copy, json::parse(text));
        }
    }
}

}  // namespace
