// Job inputs as their compact text: the walk that writes it against the
// library's own parse and dump, paths read from the text against the same
// paths in the document, and a job definition read with its inputs kept as
// text.

#include "server/jobs/job_inputs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/jobs/job_error.h"
#include "server/jobs/job_expression.h"
#include "server/jobs/job_json.h"
#include "tests/support/random_json.h"

namespace {

using nimbo::jobs::compact_json_text;
using nimbo::jobs::JobInputs;
using nimbo::jobs::ojson;
using nimbo::jobs::parse_ordered;
using nimbo::jobs::read_job_definition;

std::string library_compact(std::string_view text) {
    return parse_ordered(text).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The compact text, or "refused" when the text is no JSON.
template <typename Write>
std::string written_or_refused(Write write) {
    try {
        return write();
    } catch (const ojson::exception&) {
        return "refused";
    }
}

TEST(JobInputs, TheCompactTextIsTheLibrarysDumpOfTheSameValue) {
    nimbo::testing::RandomJson random(881);
    for (int n = 0; n < 20000; ++n) {
        const std::string text = random.space() + random.value(0) + random.space();
        ASSERT_EQ(compact_json_text(text), library_compact(text)) << text;
        const std::string damaged = random.damaged(text);
        EXPECT_EQ(written_or_refused([&] { return compact_json_text(damaged); }),
                  written_or_refused([&] { return library_compact(damaged); }))
            << damaged;
    }
    // What one pass cannot write goes to the library: a repeated name, and nesting deeper than the walk follows.
    const std::string deep = std::string(300, '[') + "{\"a\": 1, \"a\": [2]}" + std::string(300, ']');
    for (const std::string& text :
         {deep, std::string(R"({"z": 1, "a": {"b": 2, "b": 3}, "z": [4]})"), std::string("-0"), std::string("1E2"),
          std::string("18446744073709551616"), std::string(R"("\u0000\u001f\/\ud83d\ude00")"),
          std::string("\xEF\xBB\xBF[1]"), std::string("[1]\0[2]", 7)}) {
        EXPECT_EQ(compact_json_text(text), library_compact(text)) << text;
    }
    for (const std::string refused : {"", "1e400", "[1,]", "{\"a\" 1}", "[1] 2", "nul"})
        EXPECT_THROW(compact_json_text(refused), ojson::exception) << refused;
}

// Every path to every value of a document, with the value.
void paths_of(const ojson& value, const std::string& path, std::vector<std::pair<std::string, ojson>>& out) {
    out.emplace_back(path, value);
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().find('.') == std::string::npos) paths_of(*it, path + "." + it.key(), out);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) paths_of(value[i], path + "." + std::to_string(i), out);
    }
}

// The value a path names, or the error that says there is none.
std::string resolved(const std::string& path, nimbo::jobs::ReferenceScope scope) {
    try {
        return nimbo::jobs::resolve_path(path, scope).dump();
    } catch (const nimbo::jobs::JobError& e) {
        return e.what();
    }
}

TEST(JobInputs, APathFindsInTheTextWhatItFindsInTheDocument) {
    const ojson context = ojson::parse(R"({"gen": {"count": 7}})");
    const auto agree = [&](const ojson& inputs, const std::string& path) {
        ojson whole = context;
        whole["inputs"] = inputs;
        const JobInputs held = JobInputs::of(inputs);
        EXPECT_EQ(resolved(path, {context, held}), resolved(path, whole)) << path << " in " << inputs.dump();
    };
    const ojson inputs = ojson::parse(R"({"n": 3, "list": [10, 20, {"k": [true]}], "obj": {"k": "v", "": 1},
        "big": 18446744073709551615, "f": 2.5, "nul": null, "s": "a\"b"})");
    std::vector<std::pair<std::string, ojson>> paths;
    paths_of(inputs, "inputs", paths);
    for (const auto& [path, value] : paths) agree(inputs, path);
    for (const std::string path :
         {"inputs.list.3", "inputs.list.-1", "inputs.list. 1", "inputs.list.+1", "inputs.list.1x", "inputs.list.",
          "inputs..list", "inputs.obj.", "inputs.s.0", "inputs.n.0", "inputs.list.99999999999999999999",
          "inputs.missing", "Inputs", "gen.count", "gen", "inputs.obj.k.x"})
        agree(inputs, path);

    nimbo::testing::RandomJson random(882);
    for (int n = 0; n < 2000; ++n) {
        const ojson value = parse_ordered(random.value(0));
        if (value.is_null()) continue;  // null inputs are {}
        paths.clear();
        paths_of(value, "inputs", paths);
        for (const auto& [path, found] : paths) agree(value, path);
        agree(value, "inputs.0.zz");
    }
    // A context that holds its own "inputs" (an extract wrote them) is read, not the job's.
    const ojson own = ojson::parse(R"({"inputs": {"n": 4}})");
    EXPECT_EQ(resolved("inputs.n", {own, JobInputs::of(inputs)}), "4");
}

TEST(JobInputs, ADefinitionKeepsItsInputsAsTheirCompactText) {
    struct Case {
        std::string body;
        std::string inputs;  // the compact text; empty for none
    };
    const std::vector<Case> cases = {
        {R"({"name": "n", "inputs": {"b": [1, 2.50, "\u00e9"], "a": {}}, "steps": [{"id": "a"}]})",
         "{\"b\":[1,2.5,\"\xC3\xA9\"],\"a\":{}}"},
        {R"({"steps": [], "inputs": 1, "name": "x", "inputs": {"last": true}})", R"({"last":true})"},
        {R"({"\u0069nputs": [ 1 , 2 ], "steps": []})", "[1,2]"},
        {R"({"inputs": null})", "{}"},
        {"\xEF\xBB\xBF{\"inputs\": {\"k\": 1, \"k\": 2}}", R"({"k":2})"},
        {R"({"steps": [{"id": "a", "params": {"inputs": 5}}]})", ""},
        {R"({"definition": {"steps": []}, "inputs": "text"})", R"("text")"},
    };
    for (const Case& c : cases) {
        const nimbo::jobs::JobDefinitionText read = read_job_definition(c.body);
        ojson expected = parse_ordered(c.body);
        if (expected.contains("inputs")) expected["inputs"] = nullptr;
        EXPECT_EQ(read.definition.dump(), expected.dump()) << c.body;
        EXPECT_EQ(read.inputs ? read.inputs->text() : "", c.inputs) << c.body;
    }
    // What is no object is read by the library, which refuses what is no JSON.
    EXPECT_EQ(read_job_definition("[1]").definition.dump(), "[1]");
    for (const std::string bad : {"{", R"({"inputs": [1,]})", R"({"a": 1} 2)"})
        EXPECT_THROW(read_job_definition(bad), ojson::parse_error) << bad;
}

}  // namespace
