// The llama-server command line of a load: rows, reserved flags, contexts and
// encoder batch sizes.

#include "server/backends/llamacpp/llamacpp_command.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nimbo::ModelType;
using Args = std::vector<std::string>;

// Builds llama-server command lines from CommandInputs and checks the arguments, the reserved
// flags and the values returned beside them, without starting a child. Tests of the whole command
// start from this plain model, change a few fields and call build_llamacpp_command. A refusal
// arrives as std::invalid_argument, which refused_flag() turns into the flag's name so that tables
// can hold it. The choice of the context size comes before the command and is checked separately
// through llamacpp_context_arg.
CommandInputs plain_model() {
    return {.variant = "vulkan",
            .main_checkpoint = "org/m-GGUF:Q4_0",
            .main_path = "/m/m.gguf",
            .port = 8001,
            .ctx_arg = 4096};
}

// The value after `flag`, or "<absent>".
std::string value_of(const Args& args, const std::string& flag) {
    // The first match counts. Custom arguments come last, so a flag given twice shows the server's
    // own value.
    const auto it = std::find(args.begin(), args.end(), flag);
    if (it == args.end()) return "<absent>";
    // A flag at the very end gives "", which keeps it apart from an absent one and avoids reading
    // past the list.
    return it + 1 == args.end() ? "" : *(it + 1);
}

// Compares whole arguments, so "--flag=value" is not found under "--flag".
bool has(const Args& args, const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); }

// The flag a custom argument text is refused for; empty when it is accepted.
std::string refused_flag(CommandInputs in, const std::string& custom) {
    // `in` is a copy, so the caller can go on using its model without these arguments.
    in.custom_args = custom;
    try {
        build_llamacpp_command(in);
        return "";
    } catch (const std::invalid_argument& e) {
        // The message reads "Argument '--ctx-size' is managed by ...", and the flag is the text
        // between its first two single quotes.
        const std::string text = e.what();
        const size_t open = text.find('\'');
        return text.substr(open + 1, text.find('\'', open + 1) - open - 1);
    }
}

// The HTTP threads the server gives the child.
const std::string kHttp = std::to_string(kChildHttpThreads);

TEST(LlamaCppCommand, PlainModelRowsInOrder) {
    const Command c = build_llamacpp_command(plain_model());
    // The whole list is compared, so an added, missing or moved row fails here.
    EXPECT_EQ(c.args, (Args{"-m", "/m/m.gguf", "--ctx-size", "4096", "--port", "8001", "--host", "127.0.0.1", "--jinja",
                            "--metrics", "--threads-http", kHttp}));
    EXPECT_FALSE(c.draft_passed);
    // Only a load with encoder batches reports a window; 0 stands for none.
    EXPECT_EQ(c.token_window, 0);
    // The set also holds flags this load does not emit, such as --mmproj and --device, and the
    // other spellings of a flag. Otherwise a custom argument could bring in by an alias what the
    // server decides.
    for (const char* flag : {"-m", "--model", "--ctx-size", "-c", "--device", "-dev", "--port", "--host", "--jinja",
                             "--no-jinja", "--metrics", "--mmproj", "-mmu", "--model-draft", "-md", "--embeddings",
                             "--embedding", "--reranking", "--rerank"})
        EXPECT_TRUE(c.reserved.contains(flag)) << flag;
    // Free for the user in this load. --pooling and -hf become reserved in loads that emit them,
    // as tests below show.
    for (const char* flag : {"--lora", "-lv", "--pooling", "-b", "-ub", "-hf"})
        EXPECT_FALSE(c.reserved.contains(flag)) << flag;
}

TEST(LlamaCppCommand, CustomArgumentsAgainstTheReservedSet) {
    struct Case {
        std::string custom;
        std::string refused;  // empty: accepted
    } cases[] = {
        {"--ctx-size=4096", "--ctx-size"},
        {"-c 4096", "-c"},
        // Never beyond loopback, whichever spelling or variant.
        {"--host 0.0.0.0", "--host"},
        {"--host=0.0.0.0", "--host"},
        {"--device CUDA0", "--device"},
        {"-dev=Vulkan1", "-dev"},
        {"--embeddings", "--embeddings"},
        {"--rerank", "--rerank"},
        {"--mmproj-url http://x", "--mmproj-url"},
        {"-md d.gguf", "-md"},
        {"--lora x.gguf", ""},
        {"-lv 1", ""},
        {"--pooling mean -b 64", ""},  // only reserved where the load emits them
        {"-n 5 --temp 0.1 =x", ""},
    };
    // With "--flag=value" the part before the "=" is what gets checked and reported. Values and
    // stray words such as "=x" are no flags and pass.
    for (const Case& c : cases) EXPECT_EQ(refused_flag(plain_model(), c.custom), c.refused) << c.custom;
}

TEST(LlamaCppCommand, RefusalNamesTheFlagAndListsTheSetInByteOrder) {
    CommandInputs in = plain_model();
    // The accepted -t stands first, so the message must name the offending flag and not simply the
    // first one.
    in.custom_args = "-t 2 --ctx-size=4096";
    try {
        build_llamacpp_command(in);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        // rfind with position 0 matches only at the start, so this checks the beginning of the
        // message without fixing the full list.
        EXPECT_EQ(text.rfind("Invalid custom llama-server arguments:\nArgument '--ctx-size' is managed by Nimbari and "
                             "cannot be overridden.\nReserved arguments: --ctx-size, --device, --embedding, ",
                             0),
                  0u)
            << text;
        // In byte order "-" sorts before letters, so the names with two dashes come before -c and
        // -dev.
        EXPECT_NE(text.find(", -c, -dev, -m, -md, "), std::string::npos) << text;
    }
}

TEST(LlamaCppCommand, AcceptedCustomArgumentsComeLastAndSecretsStayOutOfTheLog) {
    // Must exist before the build, as the line checked below is logged during it.
    nimbo::testing::LogCapture log;
    CommandInputs in = plain_model();
    in.custom_args = "-t 2 --api-key s3cret --x='a b'";
    const Command c = build_llamacpp_command(in);
    // The child gets the real secret, and the quotes around 'a b' are gone: --x=a b is a single
    // argument.
    EXPECT_EQ(Args(c.args.end() - 5, c.args.end()), (Args{"-t", "2", "--api-key", "s3cret", "--x=a b"}));
    EXPECT_TRUE(log.contains("Adding custom arguments: -t 2 --api-key *** \"--x=a b\""));
    // Looks through each captured message, so the secret cannot slip out in another line than the
    // expected one.
    for (const std::string& line : log.messages()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// The slot folder is always one of the server's cache directory; the child
// gets its full path, and the probe of llama-server's own parser skips it.
TEST(LlamaCppCommand, SlotFoldersLieInTheServersOwnFolder) {
    // `value` begins with a blank or "=", so it can be glued to the flag and covers both
    // spellings. Accepted paths are relative to /cache/slots and tidied: "a/./b" becomes
    // /cache/slots/a/b. An absolute path, one that climbs out such as "a/../../x", and a missing
    // value are refused. `made` lists parents before children, the order in which folders can be
    // created.
    struct Case {
        std::string value;
        std::string folder;             // the value the child gets; empty: refused
        std::vector<std::string> made;  // the folders the load makes
    } cases[] = {
        {" .", "/cache/slots", {"/cache/slots"}},
        {"=chats/", "/cache/slots/chats", {"/cache/slots", "/cache/slots/chats"}},
        {" a/./b", "/cache/slots/a/b", {"/cache/slots", "/cache/slots/a", "/cache/slots/a/b"}},
        {" /tmp/x", "", {}},
        {"=..", "", {}},
        {" a/../../x", "", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        CommandInputs in = plain_model();
        in.custom_args = "-t 2 --slot-save-path" + c.value;
        in.cache_dir = "/cache";
        if (c.folder.empty()) {
            // EXPECT_THROW checks only the type, so the inner handler looks at the message first.
            EXPECT_THROW(
                {
                    try {
                        build_llamacpp_command(in);
                    } catch (const std::invalid_argument& e) {
                        EXPECT_NE(std::string(e.what()).find("cannot hold '--slot-save-path"), std::string::npos)
                            << e.what();
                        // Passes the exception on; without this EXPECT_THROW would see none and
                        // fail.
                        throw;
                    }
                },
                std::invalid_argument)
                << in.custom_args;
            // A refused text gives no command, so the checks below do not apply.
            continue;
        }
        const Command command = build_llamacpp_command(in);
        EXPECT_EQ(value_of(command.args, "--slot-save-path"), c.folder) << in.custom_args;
        EXPECT_EQ(command.server_folders, c.made) << in.custom_args;
        // The flag and its value are both left out, and the other arguments keep their order.
        EXPECT_EQ(command.checked_args, (Args{"-t", "2"})) << in.custom_args;
    }
}

// The child's thread counts come from the server unless the user's arguments give them.
TEST(LlamaCppCommand, ThreadsComeFromTheServerUnlessTheArgumentsSetThem) {
    // `threads` is the server's count, and 0 means that it gives none. A row with -t or --threads
    // drops the server's --threads, and one with --threads-http drops the server's HTTP count;
    // each is decided separately.
    struct Case {
        int threads;
        std::string custom;
        Args tail;  // the last arguments
    } cases[] = {
        {3, "", {"--metrics", "--threads", "3", "--threads-http", kHttp}},
        {3, "--temp 0.1", {"--threads", "3", "--threads-http", kHttp, "--temp", "0.1"}},
        {3, "-t 5", {"--metrics", "--threads-http", kHttp, "-t", "5"}},
        {3, "--threads=5", {"--metrics", "--threads-http", kHttp, "--threads=5"}},
        // The batch threads alone leave the count to the server.
        {3, "-tb 5", {"--threads", "3", "--threads-http", kHttp, "-tb", "5"}},
        {0, "", {"--jinja", "--metrics", "--threads-http", kHttp}},
        {3, "--threads-http 8", {"--metrics", "--threads", "3", "--threads-http", "8"}},
        {0, "--threads-http=8", {"--jinja", "--metrics", "--threads-http=8"}},
    };
    for (const Case& c : cases) {
        CommandInputs in = plain_model();
        in.threads = c.threads;
        in.custom_args = c.custom;
        const Args args = build_llamacpp_command(in).args;
        // Stops the test first if the list is too short, since the subtraction below would then
        // point before its beginning.
        ASSERT_GE(args.size(), c.tail.size());
        EXPECT_EQ(Args(args.end() - static_cast<long>(c.tail.size()), args.end()), c.tail) << c.custom;
        // At most one count may reach the child. "--threads=5" equals neither spelling as a whole
        // argument, so that row expects 0 although a count is given.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--threads") + std::count(args.begin(), args.end(), "-t"),
                  c.threads > 0 && c.custom != "--threads=5" ? 1 : 0)
            << c.custom;
        // Compares by prefix because the user's form may carry its value after "=". Exactly one
        // must remain, whoever set it.
        EXPECT_EQ(std::count_if(args.begin(), args.end(),
                                [](const std::string& arg) { return arg.starts_with("--threads-http"); }),
                  1)
            << c.custom;
    }
}

TEST(LlamaCppCommand, ModelVariantsAndCompanions) {
    // `change` edits a plain model and `check` looks at the command built from it, so a row can
    // set several fields and test several results.
    struct Case {
        const char* name;
        std::function<void(CommandInputs&)> change;
        std::function<void(const Command&)> check;
    } cases[] = {
        {"hf_load passes the checkpoint and no mmproj",
         [](CommandInputs& in) {
             // The projector path is set on purpose: with -hf it must not be passed on. The
             // reserved set changes as well, with -hf in it and -m no longer.
             in.hf_load = true;
             in.main_path.clear();
             in.mmproj_path = "/m/mmproj.gguf";
         },
         [](const Command& c) {
             EXPECT_EQ(value_of(c.args, "-hf"), "org/m-GGUF:Q4_0");
             EXPECT_FALSE(has(c.args, "-m"));
             EXPECT_FALSE(has(c.args, "--mmproj"));
             for (const char* f : {"-hf", "--hf-repo", "-mr", "--hf-file", "-mf"}) EXPECT_TRUE(c.reserved.contains(f));
             EXPECT_FALSE(c.reserved.contains("-m"));
         }},
        {"cpu mmproj stays on the CPU",
         [](CommandInputs& in) {
             in.variant = "cpu";
             in.mmproj_path = "/m/mmproj.gguf";
         },
         [](const Command& c) {
             EXPECT_EQ(value_of(c.args, "--mmproj"), "/m/mmproj.gguf");
             EXPECT_TRUE(has(c.args, "--no-mmproj-offload"));
         }},
        {"container listens on its own interfaces",
         [](CommandInputs& in) {
             in.variant = "kerrow";
             in.container = true;
         },
         [](const Command& c) { EXPECT_EQ(value_of(c.args, "--host"), "0.0.0.0"); }},
        {"dflash draft without the label is not passed",
         [](CommandInputs& in) {
             // The name marks this as a dflash draft, and dflash_label is still false. The draft
             // is then dropped without an error, and draft_passed tells the caller so.
             in.draft_path = "/m/DFlash-x.gguf";
             in.draft_checkpoint = "org/d:DFlash-x.gguf";
         },
         [](const Command& c) {
             EXPECT_FALSE(has(c.args, "--model-draft"));
             EXPECT_FALSE(c.draft_passed);
         }},
        {"dflash draft with the label is passed",
         [](CommandInputs& in) {
             in.draft_path = "/m/DFlash-x.gguf";
             in.draft_checkpoint = "org/d:DFlash-x.gguf";
             in.dflash_label = true;
         },
         [](const Command& c) {
             EXPECT_EQ(value_of(c.args, "--model-draft"), "/m/DFlash-x.gguf");
             EXPECT_TRUE(c.draft_passed);
         }},
        {"lora, device and debug log",
         [](CommandInputs& in) {
             in.lora_path = "/m/l.gguf";
             in.device = "Vulkan0";
             in.debug_log = true;
         },
         [](const Command& c) {
             EXPECT_EQ(value_of(c.args, "--lora"), "/m/l.gguf");
             EXPECT_EQ(value_of(c.args, "--device"), "Vulkan0");
             EXPECT_EQ(value_of(c.args, "-lv"), "4");
         }},
        {"embedding and reranking modes", [](CommandInputs& in) { in.type = ModelType::Reranking; },
         [](const Command& c) {
             // The type selects one mode flag; a reranker must not get the embedding flag as well.
             EXPECT_TRUE(has(c.args, "--reranking"));
             EXPECT_FALSE(has(c.args, "--embeddings"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each row, so changes do not pile up.
        CommandInputs in = plain_model();
        c.change(in);
        c.check(build_llamacpp_command(in));
    }
}

TEST(LlamaCppCommand, DeviceOfAnotherAcceleratorIsRefused) {
    CommandInputs in = plain_model();
    // A CUDA device does not fit the vulkan variant of the plain model; the same device is
    // accepted once the variant is cuda.
    in.device = "CUDA0";
    EXPECT_THROW(build_llamacpp_command(in), std::invalid_argument);
    in.variant = "cuda";
    EXPECT_NO_THROW(build_llamacpp_command(in));
}

TEST(LlamaCppCommand, ContextOfEachModelKind) {
    // An embedding model gets at least 8192, lowered to its trained context if that is smaller,
    // while a larger request is kept: 2048 asked with 4096 trained gives 4096, and 16384 asked
    // with 2048 trained gives 16384. For systemone_encoder the trained context is a hard cap, and
    // a smaller request stands. A rule head falls back to 2048 for 0 and -1. Other models get what
    // was requested.
    struct Case {
        ContextInputs in;
        int32_t expected;
    } cases[] = {
        {{.requested = 2048, .embedding = true}, 8192},
        {{.requested = 16384, .embedding = true}, 16384},
        {{.requested = 0, .embedding = true}, 8192},
        // Never past a known trained context unless asked: it would only cost memory.
        {{.requested = 0, .trained_context = 2048, .embedding = true}, 2048},
        {{.requested = 2048, .trained_context = 4096, .embedding = true}, 4096},
        {{.requested = 16384, .trained_context = 2048, .embedding = true}, 16384},
        {{.requested = 0, .systemone_encoder = true, .trained_context = 512}, 512},
        {{.requested = 100000, .systemone_encoder = true, .trained_context = 512}, 512},
        {{.requested = 256, .systemone_encoder = true, .trained_context = 512}, 256},
        {{.requested = 0, .rule_head = true}, 2048},
        {{.requested = -1, .rule_head = true}, 2048},
        {{.requested = 1024, .rule_head = true}, 1024},
        {{.requested = 4096}, 4096},
    };
    for (const Case& c : cases) EXPECT_EQ(llamacpp_context_arg(c.in), c.expected) << c.in.requested;
}

TEST(LlamaCppCommand, EncoderBatchRowsAndWindow) {
    // The window is the smaller of the physical batch and a slot's context. With -np 4 a slot has
    // 8192 / 4 = 2048; with -kvu the slots share one cache and the batch of 4096 is the limit.
    struct Case {
        int32_t ctx;
        std::string custom;
        std::string b, ub;  // "<absent>" when not emitted
        int window;
    } cases[] = {
        {2048, "", "2048", "2048", 2048},
        {8192, "-b 512", "512", "512", 512},               // the user's -b stays theirs, -ub follows it
        {8192, "-b=512 -ub 256", "<absent>", "256", 256},  // only the user's "-b=512" and "-ub 256"
        {8192, "-np 4", "4096", "4096", 2048},
        {8192, "-np 4 -kvu", "4096", "4096", 4096},
    };
    for (const Case& c : cases) {
        CommandInputs in = plain_model();
        // Both flags are needed for these rows: the encoder's batch sizes, and the unpooled
        // embeddings checked below.
        in.rule_head = true;
        in.encoder = true;
        in.ctx_arg = c.ctx;
        in.custom_args = c.custom;
        const Command cmd = build_llamacpp_command(in);
        EXPECT_EQ(value_of(cmd.args, "-b"), c.b) << c.custom;
        EXPECT_EQ(value_of(cmd.args, "-ub"), c.ub) << c.custom;
        EXPECT_EQ(cmd.token_window, c.window) << c.custom;
        EXPECT_EQ(value_of(cmd.args, "--pooling"), "none");
        EXPECT_TRUE(has(cmd.args, "--embeddings"));
    }
    CommandInputs in = plain_model();
    in.rule_head = in.encoder = true;
    // The plain model accepts --pooling mean; here the load emits --pooling itself, so the user's
    // is refused.
    EXPECT_EQ(refused_flag(in, "--pooling mean"), "--pooling");
    // A batch size of the user's own means the load emits none, so it is not refused.
    EXPECT_EQ(refused_flag(in, "--batch-size 64"), "");
}

TEST(LlamaCppCommand, EmbeddingBatchesHoldTheWholeContext) {
    // Both batch sizes equal the context unless the user sets one, which the other then follows:
    // -ub 256 gives 256 for both. A context of 0 names no size to copy, so neither flag is
    // emitted, and a text model gets none either.
    const struct {
        ModelType type;
        int32_t ctx;
        std::string custom;
        std::string b, ub;  // "<absent>" when not emitted
    } cases[] = {
        {ModelType::Embedding, 8192, "", "8192", "8192"},
        {ModelType::Embedding, 2048, "-ub 256", "256", "256"},  // -b follows the user's own -ub
        {ModelType::Embedding, 0, "", "<absent>", "<absent>"},
        {ModelType::Llm, 8192, "", "<absent>", "<absent>"},
        // A reranker ranks a query and document in one batch too: at 512, 600 tokens failed.
        {ModelType::Reranking, 8192, "", "8192", "8192"},
    };
    for (const auto& c : cases) {
        CommandInputs in = plain_model();
        in.type = c.type;
        in.ctx_arg = c.ctx;
        in.custom_args = c.custom;
        const Command cmd = build_llamacpp_command(in);
        EXPECT_EQ(value_of(cmd.args, "-b"), c.b) << c.ctx << " " << c.custom;
        EXPECT_EQ(value_of(cmd.args, "-ub"), c.ub) << c.ctx << " " << c.custom;
        // The window belongs to the encoder plan; these loads set batch sizes without reporting
        // one.
        EXPECT_EQ(cmd.token_window, 0);
    }
}

}  // namespace
