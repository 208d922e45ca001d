/*
 * Pins how route specs and service errors are turned into JSON: the keys and their order, the
 * names of enum values and the texts of errors. A spec is built by hand or from shared argument
 * and error records, passed through route_spec_to_json, and read back from the ordered document it
 * gives. The exception tests throw, catch as std::exception and check that the body built from the
 * exception carries the same message. The tests share no changing state.
 */
#include <gtest/gtest.h>

#include "server/core/route_docs.h"
#include "server/core/route_spec.h"
#include "server/router/router.h"

using nlohmann::json;
using namespace nimbo;

namespace {

TEST(RouteSpecJson, EmptySpecHasAllSixteenKeysInOrder) {
    // Only the id is set, so the rest of the document shows a spec's defaults: empty "args" and
    // "errors" come out as arrays, not as null, and the enum fields still give a name.
    RouteSpec spec;
    spec.id = "test.empty";
    const auto out = route_spec_to_json(spec);
    // The document is an ordered_json, which iterates in insertion order, so comparing the
    // collected keys checks their order as well.
    std::vector<std::string> keys;
    for (const auto& item : out.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {
        "id",           "methods", "paths",     "prefixes", "summary", "modality",     "description",    "notes",
        "experimental", "args",    "responses", "examples", "errors",  "error_format", "request_format", "quiet_log"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(out["args"], nlohmann::ordered_json::array());
    EXPECT_EQ(out["errors"], nlohmann::ordered_json::array());
    EXPECT_EQ(out["prefixes"], "Quad");
    EXPECT_EQ(out["request_format"], "Json");
}

TEST(RouteSpecJson, ArgumentsAndErrors) {
    RouteSpec spec;
    // This argument is given no schema, which must come out as a null under its key.
    RouteArg raw;
    raw.name = "raw";
    raw.in = ArgIn::Path;
    spec.args = {kImageCountArg, kFormUserArg, raw};
    spec.errors = {kNotMultipartError};
    const auto out = route_spec_to_json(spec);
    const auto& n = out["args"][0];
    std::vector<std::string> arg_keys;
    for (const auto& item : n.items()) arg_keys.push_back(item.key());
    EXPECT_EQ(arg_keys, (std::vector<std::string>{"name", "in", "schema", "required", "supported", "description",
                                                  "aliases", "forwarded"}));
    EXPECT_EQ(n["in"], "Form");
    EXPECT_EQ(n["schema"].dump(), R"({"maximum":10,"minimum":1,"type":"integer"})");
    EXPECT_EQ(n["required"], false);
    EXPECT_EQ(out["args"][1]["supported"], "not_available");
    EXPECT_EQ(out["args"][2]["in"], "Path");
    EXPECT_TRUE(out["args"][2]["schema"].is_null());
    EXPECT_EQ(out["errors"][0]["code"], "");
    EXPECT_EQ(out["errors"][0]["status"], 400);
}

TEST(RouteSpecJson, EnumNamesOutsideTheListAreEmpty) {
    // Value 2 is still a listed Support, so it has a name; 7 is no ArgIn and gives an empty string
    // instead of failing.
    EXPECT_EQ(to_string(static_cast<Support>(2)), "not_available");
    EXPECT_EQ(to_string(static_cast<ArgIn>(7)), "");
    EXPECT_EQ(to_string(ResponseFormat::BinaryStream), "BinaryStream");
}

TEST(RouteSpecJson, ConcatKeepsOrderAndDuplicates) {
    // Lists of two, none and one give three entries: the empty list adds nothing, and the second
    // "missing_argument" is kept at index 2.
    const auto out = concat_error_docs({{kInvalidJsonError, kMissingArgumentError}, {}, {kMissingArgumentError}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].code, "invalid_json");
    EXPECT_EQ(out[2].code, "missing_argument");
}

TEST(RouteSpecJson, ArgumentMakersAndSchemaBuilders) {
    const auto rows = route_spec_to_json(
        RouteSpec{.args = {path_arg("id", kIdSchema, "Id.", {.required = true}), query_arg("q", kStringSchema, "Q."),
                           form_arg("f", kBinarySchema, "F.", {.supported = Support::Partial, .aliases = {"f[]"}}),
                           body_arg("b", kNumberSchema, "B.", {.forwarded = true})}})["args"];
    // The rows set different options, so they also show the defaults: not required, "available",
    // no aliases, not forwarded. Comparing the dumped text checks the order of the keys too.
    const std::vector<std::string> expected = {
        R"({"name":"id","in":"Path","schema":{"pattern":".+","type":"string"},"required":true,)"
        R"("supported":"available","description":"Id.","aliases":[],"forwarded":false})",
        R"({"name":"q","in":"Query","schema":{"type":"string"},"required":false,)"
        R"("supported":"available","description":"Q.","aliases":[],"forwarded":false})",
        R"({"name":"f","in":"Form","schema":{"format":"binary","type":"string"},"required":false,)"
        R"("supported":"partial","description":"F.","aliases":["f[]"],"forwarded":false})",
        R"({"name":"b","in":"JsonBody","schema":{"type":"number"},"required":false,)"
        R"("supported":"available","description":"B.","aliases":[],"forwarded":true})"};
    // This has to stop the test on a mismatch, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[i].dump(), expected[i]) << i;

    EXPECT_EQ(object_schema({{"n", described(kIntegerSchema, "N.")}, {"l", array_schema(kStringSchema)}}, {"n"}),
              json::parse(R"({"type": "object", "required": ["n"], "properties": {
                  "n": {"type": "integer", "description": "N."},
                  "l": {"type": "array", "items": {"type": "string"}}}})"));
    // With no required names the key is left out, not written as an empty list.
    EXPECT_FALSE(object_schema(json::object()).contains("required"));
}

TEST(SharedDocs, AliasesAndSharedRecords) {
    EXPECT_EQ(kOllamaModelArg.aliases, std::vector<std::string>{"name"});
    EXPECT_TRUE(kTemperatureArg.forwarded);
    // Equal addresses show that these are two names for one record, not two equal copies.
    EXPECT_EQ(&error_doc_invalid_json, &kInvalidJsonError);
    EXPECT_TRUE(kNoModelError.code.empty());
    EXPECT_EQ(error_doc_residency_conflict.status, 409);
}

TEST(ServiceExceptions, MessagesAndBodies) {
    EXPECT_STREQ(ModelNotLoadedException().what(), "No model loaded");
    EXPECT_STREQ(ModelNotLoadedException("m").what(), "No model loaded: m");
    EXPECT_STREQ(SlotsPinnedException("standard/llm").what(),
                 "All loaded models of type standard/llm are pinned. Unload a model first.");
    EXPECT_STREQ(UnsupportedOperationException("Embeddings").what(), "Embeddings not supported");
    EXPECT_STREQ(UnsupportedOperationException("Slots", "gpu|npu").what(), "Slots not supported by gpu|npu");
    EXPECT_STREQ(RouterResidencyConflictException("a", "b", "they share the NPU.").what(),
                 "Routing residency conflict: model 'a' cannot coexist with resident model 'b' because they share "
                 "the NPU..");

    try {
        throw InvalidRequestException("No model specified in request");
    } catch (const std::exception& e) {
        // The catch is by reference, so the cast still sees the type that was thrown. Together
        // they check that the class is both a std::exception and a NimboException.
        const auto* typed = dynamic_cast<const NimboException*>(&e);
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(error_json_from_exception(*typed).dump(),
                  R"({"error":{"message":"Invalid request: No model specified in request","type":"invalid_request"}})");
    }

    // Every class is a standard exception whose what() is the body's message.
    const auto body_of = [](auto thrower) {
        // The result is the inner "error" object. A null comes back if nothing is thrown or the
        // class is no NimboException, and it then matches no expected row.
        try {
            thrower();
        } catch (const std::exception& e) {
            const auto* typed = dynamic_cast<const NimboException*>(&e);
            // A fatal gtest assertion needs a function returning void, so this is a plain return
            // instead of ASSERT_NE.
            if (!typed) return json();
            EXPECT_EQ(std::string(e.what()), error_json_from_exception(*typed)["error"]["message"]);
            return error_json_from_exception(*typed)["error"];
        }
        return json();
    };
    // The braced pairs on the expected side become JSON objects. The equality below covers the
    // whole object, so an extra member such as "details" would fail too.
    const std::pair<json, json> typed[] = {
        {body_of([] { throw ConfigurationException("Cannot read the runtime directory"); }),
         {{"message", "Cannot read the runtime directory"}, {"type", "configuration_error"}}},
        {body_of([] { throw ModelLoadRefusedException("not enough memory"); }),
         {{"message", "Model load refused: not enough memory"}, {"type", "model_load_refused"}}},
        {body_of([] { throw ModelNotLoadedException("qwen"); }),
         {{"message", "No model loaded: qwen"}, {"type", "model_not_loaded"}}},
        {body_of([] { throw RouterResidencyConflictException("a", "b", "c"); }),
         {{"message", "Routing residency conflict: model 'a' cannot coexist with resident model 'b' because c."},
          {"type", "router_residency_conflict"}}},
        {body_of([] { throw SlotsPinnedException("npu/llm", "Try later."); }),
         {{"message", "All loaded models of type npu/llm are pinned. Unload a model first. Try later."},
          {"type", "slots_pinned_error"}}},
        {body_of([] { throw UnsupportedOperationException("Text to speech", "gpu"); }),
         {{"message", "Text to speech not supported by gpu"}, {"type", "unsupported_operation"}}},
    };
    for (const auto& [got, expected] : typed) EXPECT_EQ(got, expected);

    // Details are left out when they are empty, as null, {} and [] are, but not when they are
    // merely false: a bool counts as a value and is written.
    EXPECT_EQ(make_error_json("m", "t", nullptr).dump(), R"({"error":{"message":"m","type":"t"}})");
    EXPECT_EQ(make_error_json("m", "t", json::object()).dump(), R"({"error":{"message":"m","type":"t"}})");
    EXPECT_EQ(make_error_json("m", "t", json::array()).dump(), R"({"error":{"message":"m","type":"t"}})");
    EXPECT_EQ(make_error_json("m", "t", false).dump(), R"({"error":{"details":false,"message":"m","type":"t"}})");
}

}  // namespace
