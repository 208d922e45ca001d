// The shared tokenizer of custom backend arguments and the reserved-flag check.

#include "server/recipes/backend_args.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace {

using namespace nimbo::backends;
using Tokens = std::vector<std::string>;

// The second argument of split_command_line decides what happens to quotes. With false they are
// dropped after grouping; with true the opening quote moves to the front of its token and the
// closing one stays where it stood, so a'b c'd gives 'ab c'd. An empty "" yields no token in the
// first mode but survives in the second. Only spaces separate, so a tab remains inside its token,
// and a quote that is not closed groups up to the end of the text and is dropped in both modes.
TEST(SplitCommandLine, SpacesSplitAndQuotesGroup) {
    struct Case {
        std::string text;
        Tokens plain;
        Tokens kept;
    } cases[] = {
        {"", {}, {}},
        {"   -c   4096  ", {"-c", "4096"}, {"-c", "4096"}},
        {"--x='a b'", {"--x=a b"}, {"'--x=a b'"}},
        {"a\tb", {"a\tb"}, {"a\tb"}},
        {"--name \"\"", {"--name"}, {"--name", "\"\""}},
        {"a'b c'd", {"ab cd"}, {"'ab c'd"}},
        {"\"it's\" x", {"it's", "x"}, {"\"it's\"", "x"}},
        {"--open 'no end", {"--open", "no end"}, {"--open", "no end"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.text, false), c.plain) << c.text;
        EXPECT_EQ(split_command_line(c.text, true), c.kept) << c.text;
    }
}

TEST(CheckReservedArgs, NamesTheFirstReservedFlagAndListsTheSet) {
    // A std::set iterates in byte order and '-' sorts before 'c', which is why the message lists
    // --ctx-size before -c.
    const std::set<std::string> reserved = {"--ctx-size", "-c"};
    EXPECT_EQ(check_reserved_args("--ctx-size=4096", reserved),
              "Argument '--ctx-size' is managed by Nimbari and cannot be overridden.\n"
              "Reserved arguments: --ctx-size, -c");
    // The order of the text picks the flag that is named, not the order of the set: -c comes first
    // here although --ctx-size sorts before it. The 14 characters are exactly the length of the
    // expected opening, trailing space included.
    EXPECT_EQ(check_reserved_args("-n 5 -c 8 --ctx-size 9", reserved).substr(0, 14), "Argument '-c' ");
    EXPECT_EQ(check_reserved_args("-n 5 --temp 0.1", reserved), "");
    // The part before = is empty here, and an empty flag name matches nothing in the set.
    EXPECT_EQ(check_reserved_args("=x", reserved), "");
    EXPECT_EQ(check_reserved_args("", reserved), "");
}

TEST(CheckForbiddenArgs, NamesTheOptionAndTheFlagInEveryWriting) {
    // Each flag alone, with "=", quoted, and behind allowed ones; a flag whose folder the
    // llama.cpp row keeps in the server's own stays forbidden for another backend.
    for (const std::string& flag : forbidden_backend_flags()) {
        const std::string option =
            recipe_server_folder_flags("llamacpp_args").contains(flag) ? "sdcpp_args" : "llamacpp_args";
        // The last form ends with the flag, so a forbidden flag is refused even when no value
        // follows it.
        for (const std::string& text : {flag + " /etc", flag + "=/etc", "'" + flag + "' x", "-t 2 --rpc h:1 " + flag}) {
            const std::string message = check_forbidden_args(option, text);
            // rfind with position 0 tests for a prefix. Only the option and the flag are compared,
            // because the reason after the colon may differ from flag to flag.
            EXPECT_EQ(message.rfind("'" + option + "' cannot hold '" + flag + "': ", 0), 0u) << text << ": " << message;
        }
    }
    // The loop above walks the set itself and would not notice a flag that dropped out of it, so
    // these names are required separately.
    for (const char* flag : {"--path", "--log-file", "--api-key", "--api-key-file", "--ssl-key-file", "--ssl-cert-file",
                             "--slot-save-path", "--host", "--port"})
        EXPECT_TRUE(forbidden_backend_flags().contains(flag)) << flag;
    // Models split over the user's own RPC workers, and look-alikes of forbidden flags.
    for (const char* text : {"--rpc 192.168.1.5:50052,192.168.1.6:50052", "--rpc=10.0.0.2:50052 -ngl 99",
                             "--hostname x --portable --paths", "--chat-template 'path --path'", ""})
        EXPECT_EQ(check_forbidden_args("llamacpp_args", text), "") << text;
}

TEST(CheckForbiddenArgs, ASlotFolderIsARelativePathInsideTheServersOwn) {
    // The map pairs a flag with the folder its value is taken to lie in; the same folder name,
    // slots, appears in the refusal message below.
    EXPECT_EQ(recipe_server_folder_flags("llamacpp.args"),
              (std::map<std::string, std::string>{{"--slot-save-path", "slots"}}));
    EXPECT_TRUE(recipe_server_folder_flags("sdcpp_args").empty());
    for (const char* option : {"llamacpp_args", "llamacpp.args", "llamacpp.vulkan_args"}) {
        // Only a segment that is exactly .. counts as climbing, so ..z passes as an ordinary name,
        // and . stands for the folder itself.
        for (const char* text : {"--slot-save-path .", "--slot-save-path=chats", "-t 2 --slot-save-path 'a b/c' -np 2",
                                 "--slot-save-path ./x.y/..z"})
            EXPECT_EQ(check_forbidden_args(option, text), "") << option << ": " << text;
        // Each row pairs a text with the value the message must repeat. Backslashes count as
        // separators and a drive prefix such as C: is refused whatever the platform. A flag
        // without a value gives an empty one, so the message has a space right before the quote.
        // The last row shows that every occurrence is checked: an acceptable first value does not
        // cover /etc in the second.
        const std::pair<const char*, const char*> refused[] = {
            {"--slot-save-path /tmp/x", "/tmp/x"},
            {"--slot-save-path=/", "/"},
            {"--slot-save-path ..", ".."},
            {"--slot-save-path a/../../b", "a/../../b"},
            {"--slot-save-path a\\..\\b", "a\\..\\b"},
            {"--slot-save-path \\\\host\\x", "\\\\host\\x"},
            {"--slot-save-path C:x", "C:x"},
            {"-t 2 --slot-save-path", ""},
            {"--slot-save-path . --slot-save-path /etc", "/etc"},
        };
        for (const auto& [text, value] : refused)
            EXPECT_EQ(check_forbidden_args(option, text),
                      std::string("'") + option + "' cannot hold '--slot-save-path " + value +
                          "': the folder it names lies in the 'slots' folder of the server's cache directory: give a "
                          "relative path without '..' segments, such as '.'")
                << option << ": " << text;
    }
}

TEST(CheckForbiddenArgs, ABackendsOwnListenModelAndOutputFlagsInItsOptionAndSettings) {
    // The same flags bind the flat option, the dotted setting and the setting of one variant, so a
    // flag refused in one writing cannot be passed through another.
    for (const char* name : {"sdcpp_args", "sdcpp.args", "sdcpp.vulkan_args"}) {
        for (const char* text : {"--listen-ip 0.0.0.0", "--listen-port=80", "-m /etc/x", "--diffusion-model x",
                                 "--lora-model-dir /", "-o /tmp/out.png", "--output=x", "--vae v", "--host h"})
            EXPECT_EQ(check_forbidden_args(name, text).rfind(std::string("'") + name + "' cannot hold '", 0), 0u)
                << name << ": " << text;
        // --vae-tiling passes although --vae is refused above, which holds only while whole flag
        // names are compared and not prefixes.
        EXPECT_EQ(check_forbidden_args(name, "--steps 4 --cfg-scale 2 -v --vae-tiling --rng cuda"), "") << name;
    }
    // Another backend's flags of the same spelling stay its own business.
    EXPECT_EQ(check_forbidden_args("llamacpp_args", "-m x -o y --listen-port 1"), "");
    // The set asked for here holds a recipe's own additions. It is empty for llamacpp_args
    // although the shared forbidden flags still apply to that option.
    EXPECT_TRUE(recipe_forbidden_flags("llamacpp_args").empty());
}

TEST(CheckForbiddenArgs, SpeechOptionsAlsoRefuseTheirModelPortsAndFiles) {
    for (const char* flag : {"--host", "--port", "--log-file", "-m", "--model", "--public", "--tmp-dir"})
        EXPECT_EQ(check_forbidden_args("whispercpp_args", std::string("-t 2 ") + flag + "=x")
                      .rfind("'whispercpp_args' cannot hold '" + std::string(flag) + "': ", 0),
                  0u)
            << flag;
    // The flags differ from the list above: --model-path, --model-arch and --tcp-port belong to
    // this option. Only the fact of a refusal is checked, for both the underscore and the dotted
    // name.
    for (const char* flag : {"--host", "--port", "--log-file", "--model-path", "--model-arch", "--tcp-port"}) {
        EXPECT_NE(check_forbidden_args("moonshine_args", std::string(flag) + " 1"), "") << flag;
        EXPECT_NE(check_forbidden_args("moonshine.args", std::string(flag) + " 1"), "") << flag;
    }
    // Converting uploads writes only where the server puts the child's temporary files.
    EXPECT_EQ(check_forbidden_args("whispercpp_args", "-t 2 -bs 5 --no-timestamps --convert"), "");
    EXPECT_EQ(check_forbidden_args("moonshine_args", "--threads 1"), "");
    // One option's own flags bind only that option.
    EXPECT_EQ(check_forbidden_args("llamacpp_args", "--tcp-port 1"), "");
    // An option without additions of its own gives an empty set and not an error.
    EXPECT_TRUE(recipe_forbidden_flags("kokoro_args").empty());
}

TEST(CheckForbiddenArgs, FlagsThatRunDownloadedCodeNeedTheAdminsAllowance) {
    // Begins with the quote that closes the flag name, so it can be appended directly to the flag
    // in the expected message.
    const std::string refused =
        "': it makes the backend run code downloaded with a model, which needs the admin "
        "setting allow_backend_remote_code";
    struct Case {
        std::string option, text, flag;
    };
    // The last row uses another backend on purpose: --trust-remote-code is refused there as well,
    // so the rule is not tied to vllm_args. For a flag written with = the message names the part
    // before it, as with --tool-parser-plugin.
    const std::vector<Case> cases = {
        {"vllm_args", "--trust-remote-code", "--trust-remote-code"},
        {"vllm_args", "--tool-parser-plugin=/models/x/parser.py", "--tool-parser-plugin"},
        {"vllm_args", "--max-num-seqs 4 --reasoning-parser-plugin p.py", "--reasoning-parser-plugin"},
        {"llamacpp_args", "--trust-remote-code", "--trust-remote-code"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_forbidden_args(c.option, c.text), "'" + c.option + "' cannot hold '" + c.flag + refused);
        // The third argument is the allowance. The same text must be refused without it and
        // accepted with it, so nothing else in the row can be the cause of the refusal.
        EXPECT_EQ(check_forbidden_args(c.option, c.text, true), "") << c.text;
    }
    // The allowance is for downloaded code only: the engine's address and files stay refused.
    for (const char* text :
         {"--uds /tmp/s", "--ssl-keyfile k", "--download-dir /", "--allowed-local-media-path /", "--port 1"})
        EXPECT_TRUE(check_forbidden_args("vllm_args", text, true).starts_with("'vllm_args' cannot hold '")) << text;
    // --tool-call-parser resembles the plugin flag refused above, yet it passes without the
    // allowance.
    EXPECT_EQ(check_forbidden_args("vllm_args", "--max-num-seqs 4 --tool-call-parser hermes"), "");
}

TEST(CheckForbiddenArgs, TrellisArgumentsMayNotMoveTheChildOffLoopbackOrAtOtherModels) {
    // Flat option, dotted setting and variant setting must all reach the same set of refused
    // flags.
    for (const char* name : {"trellis_args", "trellis.args", "trellis.cuda12_args"}) {
        for (const char* text : {"--host 0.0.0.0", "--port=80", "-m /etc", "--models /home", "--log-file /tmp/x"})
            EXPECT_EQ(check_forbidden_args(name, text).rfind(std::string("'") + name + "' cannot hold '", 0), 0u)
                << name << ": " << text;
        EXPECT_EQ(check_forbidden_args(name, "--steps 12 --seed 3"), "") << name;
    }
}

// Flags that read a file take one inside the model's own directory only,
// whatever the spelling of the path; a setting shared by every model has no
// such directory.
TEST(CheckForbiddenArgs, FileFlagsReadOnlyInsideTheModelsDirectory) {
    nimbo::testing::ScopedTempDir dir;
    const std::string model = (dir / "model").string();
    nimbo::testing::write_file(dir / "model" / "template.jinja", "{{ x }}");
    nimbo::testing::write_file(dir / "model" / "a.gguf", "GGUF");
    nimbo::testing::write_file(dir / "outside.jinja", "{{ y }}");
    // The link's own path lies inside the model directory and its target outside. Its row below is
    // refused only if links are followed before the path is compared with the directory.
    std::filesystem::create_symlink("/etc/passwd", dir / "model" / "link.jinja");
    const std::vector<std::string> dirs = {model};
    // Values are taken apart before the check. A comma list is checked entry by entry, so "--lora
    // a.gguf,/etc/shadow" names only /etc/shadow, and a scale is cut off, so /root/cv.gguf:1.0 is
    // reported as /root/cv.gguf. A relative path is refused even when a file of that name exists
    // in the model directory, as is the directory itself given as a file. A flag without a value
    // is refused with an empty file name after it.
    struct Case {
        std::string text;
        std::string refused;  // the "flag file" the message names; empty: allowed
    } cases[] = {
        {"--chat-template-file " + model + "/template.jinja", ""},
        {"--chat-template-file=" + model + "/template.jinja -t 2", ""},
        {"--lora " + model + "/a.gguf," + model + "/template.jinja", ""},
        {"--lora-scaled " + model + "/a.gguf:0.5", ""},
        {"--chat-template-file /etc/passwd", "--chat-template-file /etc/passwd"},
        {"--chat-template-file=" + dir.str() + "/outside.jinja",
         "--chat-template-file " + dir.str() + "/outside.jinja"},
        {"--grammar-file " + model + "/../outside.jinja", "--grammar-file " + model + "/../outside.jinja"},
        {"--json-schema-file " + model + "/link.jinja", "--json-schema-file " + model + "/link.jinja"},
        {"-jf template.jinja", "-jf template.jinja"},
        {"--lora " + model + "/a.gguf,/etc/shadow", "--lora /etc/shadow"},
        {"--control-vector-scaled /root/cv.gguf:1.0", "--control-vector-scaled /root/cv.gguf"},
        {"-md " + model, "-md " + model},
        {"--lookup-cache-dynamic /tmp/cache.bin", "--lookup-cache-dynamic /tmp/cache.bin"},
        {"--chat-template-file", "--chat-template-file "},
    };
    for (const Case& c : cases) {
        const std::string message = check_forbidden_args("llamacpp_args", c.text, false, dirs);
        if (c.refused.empty()) {
            EXPECT_EQ(message, "") << c.text;
            // The allowed texts are tried again without directories. They must then be refused,
            // which shows that the directory list is what permits them.
            EXPECT_NE(check_forbidden_args("llamacpp_args", c.text), "") << "no model directory: " << c.text;
        } else {
            EXPECT_EQ(message, "'llamacpp_args' cannot hold '" + c.refused +
                                   "': a file a backend reads must be given by its absolute path inside the model's "
                                   "own directory")
                << c.text;
        }
    }
    // The flags that run programs or write files stay refused inside the directory too.
    EXPECT_NE(check_forbidden_args("llamacpp_args", "--video-ffmpeg-dir " + model, false, dirs), "");
    EXPECT_NE(check_forbidden_args("llamacpp_args", "--log-file " + model + "/log", false, dirs), "");
    // An empty directory list matters only to flags that read files; other arguments still pass.
    EXPECT_EQ(check_forbidden_args("llamacpp_args", "--chat-template chatml -c 512", false, {}), "");
}

TEST(CheckForbiddenArgs, EngineOptionsRefuseTheFilesTheirContainersAreGivenAndTheAddress) {
    struct Case {
        const char* option;
        std::vector<const char*> refused;
        // One harmless argument per option, so that a check refusing everything for that option
        // would fail here.
        const char* allowed;
    };
    // The vector is a temporary, but a range-based for keeps it alive until the loop ends, so the
    // references to its rows stay valid.
    for (const Case& c : std::vector<Case>{
             {"ds4_args", {"-m /etc/x", "--model=x", "--mtp-model /x", "--host 0.0.0.0", "--api-key k"}, "--threads 4"},
             {"gufo_args",
              {"--mmproj /x", "--dflash-model /x", "--dspark-model=/x", "-i 0.0.0.0", "-p 80", "--api-key k"},
              "--batch 512"},
             {"onnxruntime_args", {"--model-path /", "--port 1"}, "--threads 2"},
         }) {
        for (const char* text : c.refused)
            EXPECT_EQ(check_forbidden_args(c.option, text).rfind(std::string("'") + c.option + "' cannot hold '", 0),
                      0u)
                << c.option << ": " << text;
        EXPECT_EQ(check_forbidden_args(c.option, c.allowed), "") << c.option;
    }
}

// The comparison covers the text before =, as a whole. --memory_bytes=100 therefore matches
// --memory_bytes, while --memory_bytes_x, which merely starts with it, does not.
TEST(HasAnyFlag, ComparesTheFlagPartExactly) {
    EXPECT_TRUE(has_any_flag({"--memory_bytes=100"}, "--memory_bytes"));
    EXPECT_FALSE(has_any_flag({"--memory_bytes_x"}, "--memory_bytes"));
    EXPECT_FALSE(has_any_flag({}, "--x"));
}

// A requested size of zero or less means the trained size, and otherwise the smaller of the two is
// taken: 4096 against 512 gives 512, 256 against 512 gives 256. A trained size of 0 sets no limit.
// The last row is one above the largest int32_t; narrowing it before the comparison would turn it
// negative, so 4096 must come back unchanged.
TEST(ClampEncoderCtxSize, Table) {
    struct Case {
        int32_t requested;
        uint64_t trained;
        int32_t expected;
    } cases[] = {{0, 512, 512},  {4096, 512, 512}, {256, 512, 256},
                 {-1, 512, 512}, {4096, 0, 4096},  {4096, 2147483648ULL, 4096}};
    for (const auto& c : cases)
        EXPECT_EQ(clamp_encoder_ctx_size(c.requested, c.trained), c.expected) << c.requested << " " << c.trained;
}

// Null, false, any zero and empty arrays or objects leave the bare label. An empty string counts
// as truthy and gives "x: " with nothing after the space. So does NaN, which the JSON library
// writes as null. Strings are appended without quotes, other values as their JSON text.
TEST(LabeledValueText, TruthyValuesFollowTheLabel) {
    using nlohmann::json;
    struct Case {
        json value;
        std::string expected;
    } cases[] = {
        {nullptr, "x"},
        {false, "x"},
        {true, "x: true"},
        {0, "x"},
        {0u, "x"},
        {0.0, "x"},
        {-2, "x: -2"},
        {NAN, "x: null"},
        {"", "x: "},
        {"text", "x: text"},
        {json::array(), "x"},
        {json::array({1}), "x: [1]"},
        {json::object(), "x"},
        {{{"a", 1}}, "x: {\"a\":1}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labeled_value_text("x", c.value), c.expected) << c.value.dump();
        // The expected text also tells the expected truth value: anything other than the bare
        // label means truthy. This keeps the two functions in step for every row.
        EXPECT_EQ(is_truthy(c.value), c.expected != "x") << c.value.dump();
    }
}

}  // namespace
