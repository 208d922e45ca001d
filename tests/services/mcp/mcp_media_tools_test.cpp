/*
 * Drives the MCP image and transcription tools through JSON-RPC and checks what reaches the
 * client, the backend and the disk. The fixture points both directory variables into one temporary
 * directory, then wires a server to a router whose backends answer from two shared scripts. A test
 * sets a script's reply, sends a tool call, and then reads the result blocks, the script's last
 * request and the files written. One group of tests tries paths and links that lead out of the
 * allowed directories, partly by calling the file functions directly. Checks on a script must
 * follow their call at once, because the script hands back just the last request.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/services/mcp/mcp_file_roots.h"
#include "server/services/mcp/mcp_server.h"
#include "server/utils/json/json_file.h"
#include "tests/support/image_headers.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

using nlohmann::json;
using namespace nimbo;
using nimbo::testing::ScopedEnv;
using nimbo::testing::ScopedTempDir;

namespace fs = std::filesystem;

namespace {

// The image tool over the in-process image stand-in (the real sd-server one runs in
// tests/node/mcp_images.test.mjs), and the transcription
// tool over the in-process speech backend, each behind a real router.
class MediaTools : public ::testing::Test {
protected:
    // The members initialise in declaration order: the directory first, then the variables that
    // point into it, then the harness, and last the server, which takes pointers into the harness.
    // Moving a declaration would hand a member something that is not built yet.
    MediaTools()
        : images_env_("NIMBARI_MCP_IMAGE_DIR", (dir_ / "images").string()),
          audio_env_("NIMBARI_MCP_AUDIO_DIR", (dir_ / "audio").string()),
          server_(
              harness_.router.get(), &harness_.models,
              [this](const std::string& model, const CallRecord&) {
                  // The name is noted before the load, so a test can tell which model the tool
                  // chose, and an empty list proves that no load was even asked for.
                  ensured_.push_back(model);
                  harness_.ensure_loaded(model);
              },
              nullptr) {
        // The key must equal a model's recipe. The lambda reads painter_ when a backend is made,
        // not now, and hands over the shared script, so the test can still read it whatever
        // happens to the backend.
        harness_.kinds["sd-cpp"] = [this](std::shared_ptr<nimbo::testing::BackendScript>) {
            return std::make_unique<nimbo::testing::MediaTestServer>(painter_);
        };
        // One image is the default reply. Tests that need another count call images() again before
        // their tool call.
        images(1);
        harness_.kinds["whispercpp"] = [this](std::shared_ptr<nimbo::testing::BackendScript>) {
            return std::make_unique<nimbo::testing::MediaTestServer>(speech_);
        };
        // The audio directory is made here, while the image directory is not, so audio_root()
        // works from the start and sandbox() does not.
        fs::create_directories(dir_ / "audio");
        const std::string checkpoint = (dir_ / "sd.safetensors").string();
        // The checkpoint has to be a real file, because the image model is looked up on disk; its
        // content does not matter to the in-process backend.
        nimbo::testing::write_file(checkpoint, "weights");
        ModelInfo sd{.name = "builtin.SD-Test", .recipe = "sd-cpp", .downloaded = true, .type = ModelType::Image};
        sd.checkpoints["main"] = checkpoint;
        sd.resolved_paths["main"] = checkpoint;
        harness_.models.add(sd);
        harness_.models.add(ModelInfo{.name = "builtin.Whisper-Test",
                                      .recipe = "whispercpp",
                                      .downloaded = true,
                                      .type = ModelType::Transcription});
    }
    // The unload runs in the destructor's body, before any member is destroyed, so the scripts,
    // the harness and the temporary directory still exist while it works.
    ~MediaTools() override { harness_.router->unload_model(""); }

    // Sends the call as JSON-RPC text and unwraps "result", so parsing and error wrapping are
    // tested too. A tool's failure comes back inside the result with isError true. A reply that
    // holds no "result" yields null here, and the next lookup by key in a const null throws.
    json call(const std::string& tool, const json& arguments) {
        const json request = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
        return json::parse(server_.handle_request(request.dump()))["result"];
    }
    // Block 0 is the message; for written images the later blocks hold paths, so callers pass
    // their index.
    static std::string text(const json& result, std::size_t block = 0) {
        return result["content"][block]["text"].get<std::string>();
    }
    // canonical() throws when the directory does not exist, so a test must create "images", or
    // make a call that creates it, before asking for this path. It also resolves links in the
    // temporary directory's own path, which the tool's messages do as well.
    fs::path sandbox() const { return fs::canonical(dir_ / "images"); }
    fs::path audio_root() const { return fs::canonical(dir_ / "audio"); }
    std::size_t image_requests() const { return static_cast<std::size_t>(painter_->calls.load()); }
    // The backend answers `count` PNG headers of 32x16.
    void images(int count) {
        // The reply is fixed in advance and does not follow the request's n. A test that asks for
        // several images therefore sets the same count here first.
        json data = json::array();
        for (int i = 0; i < count; ++i)
            data.push_back({{"b64_json", utils::base64_encode(nimbo::testing::png_header(32, 16))}});
        painter_->image_reply = {{"data", data}};
    }

    // Declared first and so destroyed last: everything below uses paths in it.
    ScopedTempDir dir_;
    ScopedEnv images_env_;
    ScopedEnv audio_env_;
    // Shared between the fixture and the backends made from it, so requests and counters can be
    // read from the test while a backend is loaded.
    std::shared_ptr<nimbo::testing::MediaScript> painter_ = std::make_shared<nimbo::testing::MediaScript>();
    std::shared_ptr<nimbo::testing::MediaScript> speech_ = std::make_shared<nimbo::testing::MediaScript>();
    nimbo::testing::RouterHarness harness_;
    std::vector<std::string> ensured_;
    // Declared last and so destroyed first, since its callback writes to ensured_ and uses
    // harness_.
    McpServer server_;
};

// Reads in binary, so no byte is translated. A file that cannot be opened gives an empty string,
// which makes the comparison in the caller fail.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Width and height from a PNG's IHDR chunk.
std::pair<int, int> png_size(const std::string& png) {
    // The 24 bytes are the 8-byte signature, the chunk's length and type at 4 bytes each, and then
    // width and height at offsets 16 and 20. Anything shorter or with another signature gives {0,
    // 0}, which no test expects.
    if (png.size() < 24 || !png.starts_with("\x89PNG")) return {0, 0};
    const auto be32 = [&png](std::size_t at) {
        int value = 0;
        // PNG stores numbers with the high byte first: 00 00 00 20 in hex becomes 32, and 00 00 01
        // 00 becomes 256. Without the cast, a byte above 0x7F would count as negative where char
        // is signed.
        for (std::size_t i = 0; i < 4; ++i) value = value * 256 + static_cast<unsigned char>(png[at + i]);
        return value;
    };
    return {be32(16), be32(20)};
}

// Covers the three ways an image is returned: inline, to a named file, and to a directory with
// generated names. The inline call comes first, so last_request() and ensured_ still describe that
// one call when they are checked.
TEST_F(MediaTools, ImagesComeInlineOrAsPngFilesInsideTheSandbox) {
    const json inline_images = call("nimbari_generate_image", {{"prompt", "a cat"}, {"size", "32x16"}});
    ASSERT_EQ(inline_images["isError"], false) << inline_images.dump();
    const json& block = inline_images["content"][0];
    EXPECT_EQ(block["type"], "image");
    EXPECT_EQ(block["mimeType"], "image/png");
    EXPECT_EQ(png_size(utils::base64_decode(block["data"].get<std::string>())), (std::pair<int, int>{32, 16}));
    // The request asked for base64 whatever the client said, and the model was found on disk.
    EXPECT_EQ(painter_->last_request()["response_format"], "b64_json");
    EXPECT_EQ(painter_->last_request()["size"], "32x16");
    // The arguments name no model, so the tool had to pick the image model from the list by
    // itself.
    EXPECT_EQ(ensured_, std::vector<std::string>{"builtin.SD-Test"});

    const json one = call("nimbari_generate_image", {{"prompt", "a cat"}, {"output_path", "a/b.png"}});
    ASSERT_EQ(one["isError"], false) << one.dump();
    // Neither "images" nor "a" was made by the test. The call created both, which is why sandbox()
    // can be used from here on and not earlier.
    const fs::path written = sandbox() / "a" / "b.png";
    EXPECT_EQ(text(one), "Wrote image to: " + written.string());
    // Block 1 repeats the paths as JSON for a program to read, beside the sentence in block 0.
    // Comparing the dumped text pins the exact form.
    const json paths = {{"paths", {written.string()}}};
    EXPECT_EQ(text(one, 1), paths.dump());
    EXPECT_EQ(file_bytes(written), nimbo::testing::png_header(32, 16));

    images(2);
    const json two = call("nimbari_generate_image", {{"prompt", "a cat"}, {"output_dir", "many"}, {"n", 2}});
    // Four blocks: the heading, one path for each of the two images, and the JSON list of paths.
    ASSERT_EQ(two["content"].size(), 4u) << two.dump();
    EXPECT_EQ(text(two), "Wrote 2 images:");
    // A generated name is made of two hex parts and the image's index. The group captures the
    // index, so the test can check the order without knowing the hex parts.
    const std::regex name(R"(image_[0-9a-f]+-[0-9a-f]{4}_([01])\.png)");
    std::smatch first;
    std::smatch second;
    // The names are kept in variables because smatch holds iterators into the matched string; a
    // temporary would be gone before first[1] is read.
    const std::string first_name = fs::path(text(two, 1)).filename().string();
    const std::string second_name = fs::path(text(two, 2)).filename().string();
    ASSERT_TRUE(std::regex_match(first_name, first, name)) << first_name;
    ASSERT_TRUE(std::regex_match(second_name, second, name)) << second_name;
    EXPECT_EQ(first[1], "0");
    EXPECT_EQ(second[1], "1");
    EXPECT_EQ(fs::path(text(two, 1)).parent_path(), sandbox() / "many");
}

TEST_F(MediaTools, OutputPathsOutsideTheSandboxAreRefusedBeforeAnyImageIsMade) {
    fs::create_directories(dir_ / "images");
    fs::create_directories(dir_ / "elsewhere");
    // This link has an existing target, so resolving the path shows that it leaves the sandbox.
    // The test after this one covers links whose targets are missing.
    fs::create_directory_symlink(dir_ / "elsewhere", sandbox() / "link");
    // The message names the resolved root and ends with the path just as the client gave it, not
    // as it was resolved.
    const std::string refusal = "Error: `output_path` must resolve to a location inside the MCP image sandbox (" +
                                sandbox().string() +
                                "). Set NIMBARI_MCP_IMAGE_DIR to change the sandbox root. "
                                "Rejected: ";
    // In order: a climb at the start, a climb hidden behind a directory, an absolute path
    // elsewhere, and a path through the link.
    for (const std::string path : {"../x.png", "a/../../x.png", "/tmp/x.png", "link/x.png"}) {
        const json result = call("nimbari_generate_image", {{"prompt", "p"}, {"output_path", path}});
        EXPECT_EQ(result["isError"], true);
        EXPECT_EQ(text(result), refusal + path);
    }
    const json empty = call("nimbari_generate_image", {{"prompt", "p"}, {"output_dir", ""}});
    EXPECT_EQ(text(empty), "Error: `output_dir` must not be empty.");
    const json both = call("nimbari_generate_image", {{"prompt", "p"}, {"output_dir", "d"}, {"output_path", "f.png"}});
    EXPECT_EQ(text(both), "Error: Provide at most one of `output_path` or `output_dir`, not both.");
    // The refusal of several images for one file comes after the backend has answered, unlike the
    // refusals above, so this call is the one that image_requests() counts below.
    images(3);
    const json several = call("nimbari_generate_image", {{"prompt", "p"}, {"output_path", "f.png"}, {"n", 3}});
    EXPECT_EQ(text(several), "Error: `output_path` only supports a single image; use `output_dir` when n > 1.");
    EXPECT_FALSE(fs::exists(sandbox() / "f.png"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "x.png"));
    // Only the three-image call reached the backend.
    EXPECT_EQ(image_requests(), 1u);
    // An absolute path inside is accepted as it is.
    EXPECT_EQ(resolve_in_image_sandbox((sandbox() / "in.png").string(), sandbox(), "output_path"),
              sandbox() / "in.png");
}

// Everything a directory holds, links included, by name.
std::vector<std::string> listing(const fs::path& directory) {
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    // Links are listed and not followed, so a planted link would show up by its name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(MediaTools, ALinkPlantedInTheSandboxBeforeAGenerationLeadsNothingOutsideIt) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir_ / "images");
    // Links whose targets do not exist pass the check of the path.
    fs::create_directory_symlink(outside / "made", sandbox() / "gone");
    fs::create_symlink(outside / "b.png", sandbox() / "b.png");
    // The link stands in three places: as the parent of the file, as the output directory itself,
    // and above a directory still to be created. Creating any of them through the link would make
    // "outside/made".
    for (const json& target :
         {json{{"output_path", "gone/a.png"}}, json{{"output_dir", "gone"}}, json{{"output_dir", "gone/deeper"}}}) {
        json arguments = {{"prompt", "p"}};
        arguments.update(target);
        const json result = call("nimbari_generate_image", arguments);
        EXPECT_EQ(result["isError"], true) << target.dump();
        // Only the start is compared, as the rest depends on the path and on the system's error
        // text.
        EXPECT_TRUE(text(result).starts_with("Error: Failed to create ")) << text(result);
    }
    // A link where the file goes is replaced by the file.
    const json replaced = call("nimbari_generate_image", {{"prompt", "p"}, {"output_path", "b.png"}});
    ASSERT_EQ(replaced["isError"], false) << replaced.dump();
    // is_symlink() looks at the entry itself, while file_bytes() follows links. The bytes alone
    // would also match if the image had been written through the link to "outside/b.png".
    EXPECT_FALSE(fs::is_symlink(sandbox() / "b.png"));
    EXPECT_EQ(file_bytes(sandbox() / "b.png"), nimbo::testing::png_header(32, 16));
    EXPECT_TRUE(listing(outside).empty());
}

// Calls the file functions without a server, because the swap has to happen between the check of a
// path and its use, and a tool call does both in one go.
TEST(FileRoots, ADirectorySwappedForALinkAfterTheCheckIsNeverFollowed) {
    ScopedTempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // A sibling of the root, named after it, so that it lies truly outside. The temporary
    // directory does not contain it, which is why the test removes it at the end.
    const fs::path outside = root.parent_path() / (root.filename().string() + "-outside");
    fs::create_directories(outside);
    nimbo::testing::write_file((outside / "clip.wav").string(), "RIFFsecret");
    fs::create_directories(root / "sub");
    nimbo::testing::write_file((root / "sub" / "clip.wav").string(), "RIFFinside");
    // All three paths are resolved while "sub" is still a real directory, so they pass the check
    // and are then used after it has changed.
    const fs::path target = resolve_in_image_sandbox("sub/x.png", root, "output_path");
    const fs::path deeper = resolve_in_image_sandbox("sub/deeper", root, "output_dir");
    const fs::path audio = resolve_in_audio_root("sub/clip.wav", root);
    // The same read works before the swap, which shows that the later failure comes from the link
    // and not from the path.
    ASSERT_EQ(read_file_in_root(root, audio), "RIFFinside");

    // Between the check and the use, the directory becomes a link out.
    fs::rename(root / "sub", root / "sub-old");
    // "outside" holds a clip.wav too. Following the link would thus return the wrong bytes without
    // any error, not merely fail to find a file.
    fs::create_directory_symlink(outside, root / "sub");
    // The base64 is valid, so the exception is about the path and not the data. std::system_error
    // derives from std::runtime_error, so either satisfies this check.
    EXPECT_THROW(write_decoded_file(root, target,
                                    {.base64 = "iVBORw0KGgo=", .empty_message = "empty", .invalid_message = "invalid"}),
                 std::runtime_error);
    EXPECT_THROW(create_directories_in_root(root, deeper), std::system_error);
    EXPECT_THROW(read_file_in_root(root, audio), std::system_error);
    EXPECT_EQ(listing(outside), std::vector<std::string>{"clip.wav"});
    // A link as the audio file itself is refused too, and a missing file is none.
    fs::create_symlink(outside / "clip.wav", root / "sub-old" / "linked.wav");
    EXPECT_THROW(read_file_in_root(root, root / "sub-old" / "linked.wav"), std::system_error);
    // A missing file or parent directory gives nullopt, while a link throws. Callers can so report
    // "not found" apart from a refusal.
    EXPECT_EQ(read_file_in_root(root, root / "sub-old" / "missing.wav"), std::nullopt);
    EXPECT_EQ(read_file_in_root(root, root / "nothing" / "missing.wav"), std::nullopt);
    fs::remove_all(outside);
}

TEST_F(MediaTools, BackendBase64ThatIsNotWholeIsNeverWrittenAsAnImage) {
    // Replaces the fixture's factory before the first call, since the factory is used when the
    // model is loaded. The first image has a line break inside its base64, the second a character
    // outside the alphabet.
    harness_.kinds["sd-cpp"] = [](std::shared_ptr<nimbo::testing::BackendScript>) {
        auto script = std::make_shared<nimbo::testing::MediaScript>();
        script->image_reply = {{"data", {{{"b64_json", "iVBORw0K\nGgo="}}, {{"b64_json", "iVBORw0K*Ggo="}}}}};
        return std::make_unique<nimbo::testing::MediaTestServer>(script);
    };
    const json result = call("nimbari_generate_image", {{"prompt", "p"}, {"output_dir", "bad"}});
    EXPECT_EQ(result["isError"], true);
    // Images are counted from zero here, so "Image 1" is the second one.
    EXPECT_EQ(text(result), "Error: Image 1 from the backend is not valid base64");
    // The first, wrapped at a line break, was written whole.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(sandbox() / "bad")) files.push_back(entry.path());
    // The failed call leaves the earlier image in place and no partial file for the second.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(file_bytes(files[0]), "\x89PNG\r\n\x1a\n");
}

// A WAV that espeak-ng speaks, or nothing when it is not installed.
std::optional<std::string> spoken_wav(const fs::path& path) {
    // argv points into this string's buffer, so it must live until the program has been started.
    // The casts are needed because posix_spawnp takes pointers to non-const char.
    const std::string output = path.string();
    char* const argv[] = {const_cast<char*>("espeak-ng"), const_cast<char*>("-w"), const_cast<char*>(output.c_str()),
                          const_cast<char*>("hello world"), nullptr};
    pid_t pid = 0;
    // A missing program may be reported here or, on some systems, by a child that exits with 127,
    // so the exit status below is checked as well.
    if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    int status = 0;
    // Waiting comes before the read: the file may be incomplete until the program has ended.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return file_bytes(path);
}

TEST_F(MediaTools, TranscribesAWavFromTheAudioDirectoryOrFromBase64) {
    const std::optional<std::string> wav = spoken_wav(dir_ / "audio" / "take1.wav");
    if (!wav) GTEST_SKIP() << "espeak-ng is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(wav->starts_with("RIFF"));
    // Both fields are needed: "text" becomes block 0, and the whole reply comes back as JSON in
    // block 1.
    speech_->transcription_reply = {{"text", "hello world"}, {"duration", 1.2}};

    const json from_file = call("nimbari_transcribe_audio", {{"audio_path", "take1.wav"}, {"language", "en"}});
    ASSERT_EQ(from_file["isError"], false) << from_file.dump();
    EXPECT_EQ(text(from_file), "hello world");
    EXPECT_EQ(json::parse(text(from_file, 1)), speech_->transcription_reply);
    json sent = speech_->last_request();
    EXPECT_EQ(sent["model"], "builtin.Whisper-Test");
    // With no filename argument, the name sent to the backend is the last part of the path.
    EXPECT_EQ(sent["filename"], "take1.wav");
    EXPECT_EQ(sent["language"], "en");
    EXPECT_EQ(utils::base64_decode(sent["file_data"].get<std::string>()), *wav);

    // The absolute path names the same file; the path wins over base64.
    call("nimbari_transcribe_audio",
         {{"audio_path", (audio_root() / "take1.wav").string()}, {"audio_base64", "AAAA"}, {"filename", "x.mp3"}});
    // An explicit filename replaces the one taken from the path, although the bytes still come
    // from the file and not from "AAAA".
    EXPECT_EQ(speech_->last_request()["filename"], "x.mp3");
    EXPECT_EQ(utils::base64_decode(speech_->last_request()["file_data"].get<std::string>()), *wav);

    // Wrapped base64, as a client that writes it in lines sends it.
    std::string wrapped = utils::base64_encode(*wav);
    // Puts a break after every 76 characters. The first goes in at 76, the next line starts at 78
    // and ends at 154, which is 76 + 78. The size is read again on each pass because the string
    // grows.
    for (std::size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");
    // A null audio_path counts as not given, so the base64 is used. Without a filename the backend
    // gets "audio.wav".
    const json from_base64 = call("nimbari_transcribe_audio", {{"audio_base64", wrapped}, {"audio_path", nullptr}});
    ASSERT_EQ(from_base64["isError"], false) << from_base64.dump();
    sent = speech_->last_request();
    EXPECT_EQ(sent["filename"], "audio.wav");
    EXPECT_EQ(utils::base64_decode(sent["file_data"].get<std::string>()), *wav);
}

TEST_F(MediaTools, AudioOutsideItsDirectoryIsRefusedAlikeWhetherOrNotItExists) {
    nimbo::testing::write_file((dir_ / "secret.wav").string(), "RIFF....");
    nimbo::testing::write_file((dir_ / "audio" / "empty.wav").string(), "");
    fs::create_symlink(dir_ / "secret.wav", dir_ / "audio" / "linked.wav");
    fs::create_directory_symlink(dir_.path(), dir_ / "audio" / "up");
    const std::string refusal = "Error: `audio_path` must name a file inside the MCP audio directory (" +
                                audio_root().string() + "). Set NIMBARI_MCP_AUDIO_DIR to change it. Rejected: ";
    // Existing and missing targets stand side by side, because a different answer would tell a
    // client which files exist outside the directory. The last entry is refused although dropping
    // "sub/.." would leave a file inside.
    const std::string outside[] = {"../secret.wav",
                                   "../missing.wav",
                                   (dir_ / "secret.wav").string(),
                                   (dir_ / "missing.wav").string(),
                                   "/etc/passwd",
                                   "linked.wav",
                                   "up/secret.wav",
                                   "up/missing.wav",
                                   "sub/../../secret.wav",
                                   (audio_root() / "sub" / ".." / "empty.wav").string()};
    for (const std::string& path : outside) {
        EXPECT_EQ(text(call("nimbari_transcribe_audio", {{"audio_path", path}})), refusal + path);
    }
    // Inside its directory a file may be named as missing or empty.
    EXPECT_EQ(text(call("nimbari_transcribe_audio", {{"audio_path", "missing.wav"}})),
              "Error: audio_path not found: missing.wav");
    EXPECT_EQ(text(call("nimbari_transcribe_audio", {{"audio_path", "empty.wav"}})),
              "Error: audio_path is empty: empty.wav");
    // A directory exists but cannot be read as a file, so it gets a third message, apart from
    // missing and empty.
    fs::create_directory(dir_ / "audio" / "folder");
    EXPECT_EQ(text(call("nimbari_transcribe_audio", {{"audio_path", "folder"}})),
              "Error: Failed to open audio_path: folder");

    // Base64 cut short at a stray character would transcribe a part as the whole.
    const std::string bad[] = {"UklGRg==*", "UklG Rg!=", "-UklGRg"};
    for (const std::string& text_in : bad) {
        EXPECT_TRUE(text(call("nimbari_transcribe_audio", {{"audio_base64", text_in}}))
                        .starts_with("Error: audio_base64 is not valid base64"))
            << text_in;
    }
    EXPECT_EQ(text(call("nimbari_transcribe_audio", {{"audio_base64", ""}})),
              "Error: audio_base64 decoded to zero bytes. If you meant to pass a file path, use the `audio_path` "
              "argument instead.");
    EXPECT_EQ(text(call("nimbari_transcribe_audio", json::object())),
              "Error: Provide either `audio_path` (path to a local audio file) or `audio_base64` (base64-encoded "
              "audio bytes).");
    // No bad audio loaded a model.
    EXPECT_TRUE(ensured_.empty());
    EXPECT_EQ(speech_->loads.load(), 0);
}

TEST_F(MediaTools, WithoutAnAudioDirectoryTheImageSandboxIsTheAudioRoot) {
    // The fixture's constructor has already set the variable and built the server. The roots must
    // therefore be read at each call, or this change would have no effect.
    ScopedEnv unset("NIMBARI_MCP_AUDIO_DIR", std::nullopt);
    EXPECT_EQ(audio_input_root(), image_sandbox_root());
    EXPECT_EQ(image_sandbox_root(), sandbox());
    // The test never makes "images" itself and sandbox() throws without it, so the two root
    // lookups above have to come first.
    nimbo::testing::write_file((sandbox() / "clip.wav").string(), "RIFFdata");
    const json result = call("nimbari_transcribe_audio", {{"audio_path", "clip.wav"}});
    ASSERT_EQ(result["isError"], false) << result.dump();
    EXPECT_EQ(utils::base64_decode(speech_->last_request()["file_data"].get<std::string>()), "RIFFdata");
}

}  // namespace
