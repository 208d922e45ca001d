// Running download plans: the plan's JSON form, the write-safety checks on
// every path, the two transports, and execute against the loopback hub
// (resume from a cut transfer, digests, the disk-space check, stale GGUF
// files, sizes, cancellation).

#include "server/models/artifacts/artifact_transfer.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "server/model_registry/registry_clients.h"
#include "server/utils/http/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_hub.h"
#include "tests/support/test_files.h"

namespace nimbo::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::ModelHub;
using testing::read_file;
using testing::ScopedTempDir;
using testing::tiny_gguf;
using testing::write_file;

// Forty hex digits, so that a directory named after it under snapshots has the form of a commit
// directory, which the link checks depend on.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Bytes that differ at every offset, so a splice at the wrong place shows.
std::string patterned(size_t size, uint32_t seed) {
    // A linear congruential generator in 32-bit arithmetic; unsigned overflow wraps by definition,
    // so the bytes are the same on each run.
    std::string bytes(size, '\0');
    // The multiplier is odd, so different seeds start from different states.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Turns an exception into its message so a test can compare the exact text. An empty result means
// nothing was thrown; an exception not derived from std::exception passes through.
std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(DownloadPlanDocument, ReadsEachDigestFormAndTheDirectoryRule) {
    const json manifest = {
        {"repo_id", "org/repo"},
        {"model_name", "user.m"},
        {"files_count", 5},
        {"download_path", "/cache/snap"},
        {"files",
         {{{"name", "a"},
           {"url", "u"},
           {"size", 1},
           {"hash", {{"algorithm", "sha1"}, {"value", "aa"}}},
           {"sha256", "bb"}},
          {{"name", "b"}, {"url", "u"}, {"size", 2}, {"hash", {{"algorithm", "sha1"}}}, {"sha256", "bb"}},
          {{"name", "c"}, {"url", "u"}, {"size", 12.0}, {"hash", "text"}, {"sha256", "cc"}},
          {{"name", "d"}, {"url", "u"}, {"size", 4}, {"download_path", "/other"}},
          {{"name", "e/f"}, {"url", "u"}, {"size", 5}, {"download_path", ""}}}}};
    const DownloadPlan plan = parse_download_plan(manifest);
    ASSERT_EQ(plan.files.size(), 5u);
    // When both forms are present, a complete "hash" object wins over "sha256".
    EXPECT_EQ(plan.files[0].hash.algorithm + ":" + plan.files[0].hash.value, "sha1:aa");
    EXPECT_FALSE(plan.files[1].hash.valid());  // an incomplete "hash" object hides "sha256"
    // Here "hash" is a plain string, not an object, so it is passed over and "sha256" is used.
    // Compare file b, where an incomplete object blocks that fallback.
    EXPECT_EQ(plan.files[2].hash.algorithm + ":" + plan.files[2].hash.value, "sha256:cc");
    // A size written as 12.0 is accepted as 12, while the string "12" among the errors below is
    // refused.
    EXPECT_EQ(plan.files[2].size, 12u);
    EXPECT_EQ(file_directory(plan, plan.files[3]), "/other");
    // An empty per-file directory means the plan's own directory. The "e/" in the file's name is
    // not part of the result.
    EXPECT_EQ(file_directory(plan, plan.files[4]), "/cache/snap");

    // In order: no "files", not an object, a size given as text, no "url", and a per-file
    // directory that is not a string.
    const json errors[] = {
        json::object({{"download_path", "x"}}), json::array(),
        json{{"download_path", "x"}, {"files", {{{"name", "a"}, {"url", "u"}, {"size", "12"}}}}},
        json{{"download_path", "x"}, {"files", {{{"name", "a"}, {"size", 1}}}}},
        json{{"download_path", "x"}, {"files", {{{"name", "a"}, {"url", "u"}, {"size", 1}, {"download_path", 3}}}}}};
    for (const json& document : errors) EXPECT_THROW(parse_download_plan(document), json::exception) << document;
    // An empty list is a valid plan with nothing to fetch, unlike a missing list.
    EXPECT_TRUE(parse_download_plan({{"download_path", "x"}, {"files", json::array()}}).files.empty());
    EXPECT_EQ(DownloadProgress().percent, 0);
}

TEST(WriteSafety, NamesStayInsideTheirDirectory) {
    ScopedTempDir dir;
    // The snapshot directory is never created, so the check must work before the first download
    // has made any directories.
    const std::string snapshot = (dir.path() / "models--o--r" / "snapshots" / kCommit).string();
    // Backslashes, drive letters and colons are refused on each platform, not just on Windows. So
    // are names with an empty segment, such as "a/" and "a//b", and "." on its own.
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"model.gguf", true},
        {"Q4_0/model.gguf", true},
        {"../model.gguf", false},
        {"a/../../x", false},
        {"/etc/passwd", false},
        {"C:\\x.gguf", false},
        {"..\\..\\x", false},
        {"\\\\server\\x", false},
        {"", false},
        {".", false},
        {"a/", false},
        {"a//b", false},
        {"a:b", false},
    };
    for (const auto& c : cases) {
        // An accepted name yields the empty string, so `error.empty()` can be compared directly
        // with the expected verdict.
        const std::string error = error_of([&] { ensure_within_directory(snapshot, {.name = c.name}); });
        EXPECT_EQ(error.empty(), c.accepted) << c.name << ": " << error;
        if (!c.accepted) {
            EXPECT_EQ(error, "Refusing to write '" + std::string(c.name) + "' outside its directory: " + snapshot);
        }
    }
}

TEST(WriteSafety, NamesOfTheDownloadsOwnRecordsAreRefused) {
    const std::string snapshot = "/tmp/models--o--r/snapshots/" + std::string(kCommit);
    // The rule looks at path segments, not just the last one: "dir.partial/m.gguf" is refused for
    // its directory. A backslash counts as a separator as well.
    for (const char* name : {".download_manifest.json", "sub/.download_manifest.json", "m.gguf.partial",
                             "dir.partial/m.gguf", "sub\\m.gguf.partial"}) {
        EXPECT_TRUE(is_bookkeeping_name(name)) << name;
        EXPECT_EQ(error_of([&] { ensure_within_directory(snapshot, {.name = name}); }),
                  "Refusing to download '" + std::string(name) +
                      "': the server keeps that name for its own download records");
    }
    // Near misses stay allowed: ".partial" matters only at the end of a segment, and the manifest
    // name only with its leading dot.
    for (const char* name : {"m.gguf", "partial/m.gguf", "m.partial.gguf", "download_manifest.json", "x.partialy"})
        EXPECT_FALSE(is_bookkeeping_name(name)) << name;
}

TEST(WriteSafety, LinksMayOnlyLeadIntoTheRepositoryBlobs) {
    ScopedTempDir dir;
    const fs::path repo = dir.path() / "models--o--r";
    const fs::path snapshot = repo / "snapshots" / kCommit;
    write_file(repo / "blobs" / "abc", "blob");
    write_file(dir.path() / "elsewhere", "x");
    fs::create_directories(snapshot);
    // This is the normal shape of a hub cache, where a snapshot file links to its content in the
    // same repository's blobs.
    fs::create_symlink(repo / "blobs" / "abc", snapshot / "in.gguf");
    fs::create_symlink(dir.path() / "elsewhere", snapshot / "out.gguf");
    fs::create_symlink(repo / "blobs" / "abc", snapshot / "p.gguf.partial");
    // A link to a directory, not a file, whose target lies above the repository. A name running
    // through it looks harmless as text.
    fs::create_symlink(dir.path(), snapshot / "escape");

    EXPECT_NO_THROW(ensure_not_escaping_symlink(snapshot / "in.gguf", snapshot));
    // No such file exists yet. An absent target is the usual case before a first download and has
    // to pass.
    EXPECT_NO_THROW(ensure_not_escaping_symlink(snapshot / "plain.gguf", snapshot));
    EXPECT_EQ(error_of([&] { ensure_not_escaping_symlink(snapshot / "out.gguf", snapshot); }),
              "Refusing to write through a symlink: " + (snapshot / "out.gguf").string());
    // The staged file links into the blobs, which would be fine for a finished file, yet it is
    // refused. Staged files may not be links at all, as writing through one would alter the blob.
    EXPECT_EQ(error_of([&] { ensure_not_symlink(snapshot / "p.gguf.partial"); }),
              "Refusing to write through a symlink: " + (snapshot / "p.gguf.partial").string());
    // A directory link inside the snapshot does not carry a name out of it.
    EXPECT_NE(error_of([&] { ensure_within_directory(snapshot.string(), {.name = "escape/x.gguf"}); }), "");
    // Outside a commit directory the blobs rule does not apply.
    EXPECT_FALSE(is_within_directory_or_blobs(repo / "blobs" / "abc", repo / "other"));
}

TEST(FileTransfers, SchemesPickTheirTransport) {
    const FileTransfers transfers = default_file_transfers();
    // The order matters to the table below: index 0 is the HTTP transport and index 1 the local
    // copy.
    ASSERT_EQ(transfers.size(), 2u);
    const struct {
        const char* url;
        int transport;  // index, or -1 for none
    } cases[] = {{"https://h/x", 0}, {"HTTPS://h/x", 0}, {"http://h/x", 0}, {"file:///tmp/x", 1},
                 {"FILE:///x", 1},   {"ftp://h/x", -1},  {"nocolon", -1}};
    for (const auto& c : cases) {
        int chosen = -1;
        // The first transport that accepts the URL is taken and the loop stops there. If none
        // does, `chosen` stays at -1.
        for (size_t i = 0; i < transfers.size() && chosen < 0; ++i)
            if (transfers[i]->handles(c.url)) chosen = static_cast<int>(i);
        EXPECT_EQ(chosen, c.transport) << c.url;
    }
}

TEST(FileTransfers, LocalCopyStagesChecksAndNeverOverwritesAPresentTarget) {
    ScopedTempDir dir;
    const fs::path source = dir.path() / "src.bin";
    // The source is 1048576 bytes, exactly one copy chunk. An off-by-one at the chunk border would
    // show up as a second progress call.
    write_file(source, patterned(1048576, 1));
    write_file(dir.path() / "empty.bin", "");
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const LocalCopyFileTransfer copy;
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    const ByteProgressCallback record = [&](uint64_t done, uint64_t total) {
        calls.emplace_back(done, total);
        // Returning true lets the transfer go on.
        return true;
    };

    // Exactly one chunk: one progress call; capitals in the prefix are accepted.
    EXPECT_EQ(copy.transfer({.name = "one.bin", .url = "FILE://" + source.string()}, out.string(), {}, record, {}),
              1048576u);
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1048576, 1048576}}));
    EXPECT_EQ(read_file(out / "one.bin"), read_file(source));
    EXPECT_FALSE(fs::exists(out / "one.bin.partial"));

    // A present target without a staged file is left as it is, digest unchecked.
    write_file(out / "kept.bin", "old");
    // The digest "00" cannot match anything, so a check of the present file would fail. The
    // returned 0 means no bytes were copied.
    const PlannedFile kept{.name = "kept.bin", .url = "file://" + source.string(), .hash = {"sha256", "00"}};
    EXPECT_EQ(copy.transfer(kept, out.string(), {}, record, {}), 0u);
    EXPECT_EQ(read_file(out / "kept.bin"), "old");

    // The earlier transfers share this list, so it is emptied before checking that an empty source
    // reports nothing.
    calls.clear();
    EXPECT_EQ(copy.transfer({.name = "e.bin", .url = "file://" + (dir.path() / "empty.bin").string()}, out.string(), {},
                            record, {}),
              0u);
    // An empty source still produces its target file, although no byte is copied and no progress
    // call is made.
    EXPECT_TRUE(fs::exists(out / "e.bin"));
    EXPECT_TRUE(calls.empty());

    // A wrong digest removes the staged file and promotes nothing.
    const PlannedFile wrong{
        .name = "w.bin", .url = "file://" + source.string(), .hash = {"sha256", std::string(64, 'a')}};
    const std::string error = error_of([&] { copy.transfer(wrong, out.string(), {}, {}, {}); });
    // `rfind` with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(error.rfind("Content verification failed for w.bin: ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(out / "w.bin"));
    EXPECT_FALSE(fs::exists(out / "w.bin.partial"));

    EXPECT_EQ(error_of([&] { copy.transfer({.name = "m", .url = "file:///no/such"}, out.string(), {}, {}, {}); }),
              "Local source file not found: /no/such");
    // The flag is raised before the call, so the transfer has to notice it without any help from a
    // second thread.
    std::atomic<bool> stop{true};
    try {
        copy.transfer({.name = "c.bin", .url = "file://" + source.string()}, out.string(), {}, {},
                      {.cancelled = &stop});
        // A normal return would skip the catch block and let the test pass unnoticed, so it is
        // recorded as a failure.
        ADD_FAILURE() << "no cancellation";
    } catch (const TransferError& e) {
        // Cancellation and real failures share one exception type, and this flag is what tells
        // them apart.
        EXPECT_TRUE(e.cancelled);
    }
}

TEST(FileTransfers, ConsolePrinterPrintsTheFinalLineOnce) {
    ::testing::internal::CaptureStdout();
    const ByteProgressCallback printer = make_console_progress_printer(0);
    // A total of zero is reported while the size is unknown. It must not lead to a division by
    // zero or to a printed line.
    EXPECT_TRUE(printer(0, 0));
    EXPECT_TRUE(printer(5, 10));  // within the first second
    EXPECT_TRUE(printer(10, 10));
    // The end may be reported more than once, but the expected output holds a single 100% line.
    EXPECT_TRUE(printer(10, 10));
    const ByteProgressCallback copy = printer;  // copies share the state
    EXPECT_TRUE(copy(10, 10));
    // Ten bytes round to 0.0 MB on both sides, while the percentage is taken from the exact
    // counts. The first two calls leave no trace.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Progress: 100% (0.0/0.0 MB)\n");
}

TEST(DownloadSpace, RequirementsCountWhatIsStillMissingPerVolume) {
    ScopedTempDir dir;
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    write_file(a / "resumed.bin.partial", std::string(600, 'x'));
    // The partial file is longer than the listed size. Its need has to be floored at zero, since
    // 1000 - 1200 in unsigned arithmetic would wrap to a huge number.
    write_file(a / "overgrown.bin.partial", std::string(1200, 'x'));
    write_file(b / "present.bin", "done");
    DownloadPlan plan{.download_path = a.string(),
                      .files = {{.name = "resumed.bin", .size = 1000},
                                {.name = "overgrown.bin", .size = 1000},
                                {.name = "present.bin", .size = 99999, .download_path = b.string()},
                                {.name = "fresh.bin", .size = 50, .download_path = b.string()},
                                {.name = "unsized.bin", .size = 0}}};
    // Directories on the same volume are merged, as they draw on the same free space; counted
    // apart, each could fit while the sum does not.
    const std::vector<SpaceRequirement> volumes = compute_space_requirements(plan);
    ASSERT_EQ(volumes.size(), 1u);  // one volume, named by the directory that sorts first
    EXPECT_EQ(volumes[0].directory, a.string());
    // resumed.bin still needs 1000 - 600 = 400 bytes and fresh.bin 50. The overgrown, present and
    // unsized files add nothing, so the sum is 450.
    EXPECT_EQ(volumes[0].required_bytes, 450u);
    EXPECT_GT(volumes[0].available_bytes, 0u);
    EXPECT_EQ(format_gib(1610612736), "1.5");
}

// execute against the loopback hub: one hub for the suite, a fresh cache per test.
class PlanExecution : public ::testing::Test {
protected:
    // Starting a hub is shared by the whole suite, so whatever one test leaves in it is visible to
    // the next. Repositories therefore have a different name in each test.
    static void SetUpTestSuite() {
        hub_ = new ModelHub();
        hub_->use_in_this_process();
    }
    static void TearDownTestSuite() {
        delete hub_;
        hub_ = nullptr;
    }
    void SetUp() override {
        // Faults and the request log live in the shared hub and have to be reset here, or a fault
        // without a "times" limit would hit later tests.
        hub_->clear_faults();
        hub_->clear_requests();
        // With no retries, a fault surfaces from the first attempt. A retry could use up a
        // one-time fault within the same run and hide the state the test wants to see. This is
        // also the only transport, so other schemes have no handler.
        transfers.push_back(std::make_unique<HttpFileTransfer>(
            utils::HttpsOnly, HttpTransferTuning{.max_retries = 0, .retry_delay_ms = 10, .max_retry_delay_ms = 10}));
    }

    // A plan of the repository's files at main, as the listing gives them.
    DownloadPlan plan_of(const std::string& repo, bool with_hashes = true) {
        const ModelRegistry& hf = registry_for({"huggingface"});
        const RepoFileList listing = hf.list_repo_files(repo, "main", {});
        DownloadPlan plan{.download_path = (cache.path() / "snap").string()};
        for (const RepoFile& f : listing.files) {
            // The URL uses the revision the listing returned, not "main", so the files fetched
            // belong to the commit that was listed.
            PlannedFile file{.name = f.path, .url = hf.download_url(repo, listing.revision, f.path), .size = f.size};
            // Left out, the digest is invalid and the checks fall back on the size and the GGUF
            // magic.
            if (with_hashes) file.hash = {f.hash_kind, f.hash};
            plan.files.push_back(file);
        }
        return plan;
    }

    std::vector<DownloadProgress> run(const DownloadPlan& plan) {
        std::vector<DownloadProgress> reports;
        // The comma expression stores the report and then returns true, so the run continues. If
        // execute throws, the collected reports are lost with the local vector.
        execute(transfers, plan, {.progress = [&](const DownloadProgress& p) { return reports.push_back(p), true; }});
        return reports;
    }

    // Counts file fetches only. Requests made while listing a repository use other routes and do
    // not disturb the number.
    size_t downloads_seen() {
        size_t n = 0;
        for (const json& r : hub_->requests())
            if (r.at("route") == "hf.resolve") ++n;
        return n;
    }

    fs::path target(const std::string& name) { return cache.path() / "snap" / name; }

    static ModelHub* hub_;
    ScopedTempDir cache;
    FileTransfers transfers;
};

ModelHub* PlanExecution::hub_ = nullptr;

TEST_F(PlanExecution, FetchesVerifiedFilesAndMovesNothingTheSecondTime) {
    // Three whole MiB plus 17 bytes, so the transfer does not end on a round block size.
    const std::string big = patterned(3 * 1048576 + 17, 7);
    hub_->fixtures()
        .file("org/fetch", kCommit, "Q4_0/model.gguf", tiny_gguf(3))
        .file("org/fetch", kCommit, "w.bin", big);
    const DownloadPlan plan = plan_of("org/fetch");
    // A valid digest is a precondition of this test; without it, "verified" would be claimed for
    // files that had only their size compared.
    ASSERT_TRUE(plan.files[1].hash.valid());

    std::vector<DownloadProgress> reports = run(plan);
    EXPECT_EQ(read_file(target("w.bin")), big);
    EXPECT_EQ(read_file(target("Q4_0/model.gguf")), tiny_gguf(3));
    ASSERT_FALSE(reports.empty());
    // Files run in plan order, and the plan follows the listing, which puts "Q4_0/model.gguf"
    // before "w.bin".
    EXPECT_EQ(reports.front().file, "Q4_0/model.gguf");
    EXPECT_EQ(reports.front().total_files, 2);
    EXPECT_EQ(reports.back().file, "w.bin");
    // The index counts from 1, so the second of two files reports 2, not 1.
    EXPECT_EQ(reports.back().file_index, 2);
    EXPECT_EQ(reports.back().bytes_downloaded, big.size());
    EXPECT_EQ(reports.back().percent, 100);
    EXPECT_EQ(reports.back().total_download_size, big.size() + tiny_gguf(3).size());
    // Even the last report at 100 percent leaves `complete` unset, so a caller cannot wait for
    // that flag from execute's own reports.
    EXPECT_FALSE(reports.back().complete);

    // In place and verified: two reports per file, the second at 100 % with the file counted as present.
    hub_->clear_requests();
    reports = run(plan);
    EXPECT_EQ(downloads_seen(), 0u);
    // Two files with two reports each; index 3 is therefore the closing report for w.bin.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].percent, 100);
    EXPECT_EQ(reports[3].bytes_previously_downloaded, big.size());
}

TEST_F(PlanExecution, ACutTransferResumesFromItsPartialFile) {
    const std::string big = patterned(4 * 1048576 + 5, 11);
    hub_->fixtures().file("org/cut", kCommit, "model.bin", big);
    const DownloadPlan plan = plan_of("org/cut");
    // The cut falls 123 bytes into the second MiB, so a resume that rounded down to a block would
    // ask for the wrong range.
    const uint64_t cut = 1048576 + 123;
    // The fault applies once. The first run is cut, and the second one is served normally from the
    // same hub.
    hub_->add_fault({{"route", "hf.resolve"}, {"cut_after", cut}, {"times", 1}});

    const std::string error = error_of([&] { run(plan); });
    EXPECT_EQ(error.rfind("Failed to download file: model.bin\nURL: " + plan.files[0].url + "\n", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(target("model.bin")));
    ASSERT_TRUE(fs::exists(target("model.bin.partial")));
    // The bytes received before the cut are all kept, and nothing beyond them is. The resume
    // offset is read from this length.
    EXPECT_EQ(fs::file_size(target("model.bin.partial")), cut);

    hub_->clear_requests();
    const std::vector<DownloadProgress> reports = run(plan);
    EXPECT_EQ(read_file(target("model.bin")), big);  // byte-identical, and its SHA-256 was checked
    EXPECT_FALSE(fs::exists(target("model.bin.partial")));
    const json seen = hub_->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The second run asks for "bytes=1048699-", the open-ended range starting right after the last
    // byte on disk.
    EXPECT_EQ(seen[0].at("headers").value("Range", ""), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(reports.back().bytes_previously_downloaded, cut);
}

TEST_F(PlanExecution, WrongBytesForTheListedDigestAreNeverPromoted) {
    hub_->fixtures().file("org/bad", kCommit, "model.gguf", tiny_gguf(5));
    const DownloadPlan plan = plan_of("org/bad");
    // No "times" here, so the bytes stay wrong for as long as the test runs and a repeated fetch
    // could not repair them.
    hub_->add_fault({{"route", "hf.resolve"}, {"corrupt", true}});
    const std::string error = error_of([&] { run(plan); });
    EXPECT_NE(error.find("content verification failed"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(target("model.gguf")));
    // The staged file goes too. If it stayed, the next run would resume from bytes already known
    // to be wrong.
    EXPECT_FALSE(fs::exists(target("model.gguf.partial")));
}

TEST_F(PlanExecution, APlanLargerThanTheDiskIsRefusedBeforeTheFirstByte) {
    hub_->fixtures()
        .file("org/huge", kCommit, "model.gguf", tiny_gguf(1))
        .facts("org/huge", {{"listed_sizes", {{"model.gguf", uint64_t{1} << 60}}}});
    // The plan takes its size from the listing, which claims 2^60 bytes for a tiny file. Divided
    // by 2^30 that is the 1073741824.0 GB in the message.
    const DownloadPlan plan = plan_of("org/huge");
    hub_->clear_requests();
    const std::string error = error_of([&] { run(plan); });
    EXPECT_EQ(error.rfind("Insufficient disk space: download requires 1073741824.0 GB but only ", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(" GB is available on " + plan.download_path)) << error;
    EXPECT_EQ(downloads_seen(), 0u);
    // The space check runs before any directory is made, so a refused plan leaves nothing behind.
    EXPECT_FALSE(fs::exists(plan.download_path));
}

TEST_F(PlanExecution, ACachedGgufWithoutTheMagicIsFetchedAgain) {
    hub_->fixtures().file("org/stale", kCommit, "Model.GGUF", tiny_gguf(2));
    const DownloadPlan plan = plan_of("org/stale", /*with_hashes=*/false);
    // The fake file has exactly the listed size: 8 bytes of text plus size - 8 of filler. A size
    // comparison would accept it, and with no digest only the magic gives it away. The capital
    // extension shows that the check ignores case.
    write_file(target("Model.GGUF"), "NOTAGGUF" + std::string(tiny_gguf(2).size() - 8, 'x'));
    LogCapture logs;
    run(plan);
    EXPECT_TRUE(logs.contains("Removing invalid GGUF cache file before download: Model.GGUF"));
    EXPECT_EQ(read_file(target("Model.GGUF")), tiny_gguf(2));
    // One fetch means the file was replaced in a single pass, without a failed attempt on the old
    // bytes.
    EXPECT_EQ(downloads_seen(), 1u);
}

TEST_F(PlanExecution, ASizeMismatchFailsUnlessADigestVouchesForTheBytes) {
    hub_->fixtures()
        .file("org/sized", kCommit, "model.gguf", tiny_gguf(4))
        .facts("org/sized", {{"listed_sizes", {{"model.gguf", 7}}}});
    // No digest: the listed size is all there is, and a short or long file is not kept.
    const DownloadPlan bare = plan_of("org/sized", /*with_hashes=*/false);
    EXPECT_EQ(error_of([&] { run(bare); }),
              "Download validation failed. Some files are incomplete or missing. Run the command again to resume.");
    // The file went over the wire completely, but with nothing else to confirm it the listed 7
    // bytes decide, and it is removed.
    EXPECT_FALSE(fs::exists(target("model.gguf")));

    // With the digest checked the size is only a note.
    LogCapture logs;
    // The same wrong size is listed, but now the digest matches. That is the stronger proof, so
    // the file is kept and the difference only logged.
    run(plan_of("org/sized"));
    EXPECT_TRUE(fs::exists(target("model.gguf")));
    EXPECT_TRUE(logs.contains("Size note for model.gguf: tree API reports 7 bytes, actual "));
}

TEST_F(PlanExecution, RefusalsAndCancellationsComeBeforeAnyTransfer) {
    hub_->fixtures().file("org/stop", kCommit, "model.gguf", tiny_gguf(6));
    const DownloadPlan plan = plan_of("org/stop");
    // Listing the repository has already produced requests; clearing them lets the count at the
    // end speak for the refusals alone.
    hub_->clear_requests();

    // A progress callback that returns false cancels the run, with the same message as the cancel
    // flag tested next.
    EXPECT_EQ(error_of([&] { execute(transfers, plan, {.progress = [](const DownloadProgress&) { return false; }}); }),
              "Download cancelled");
    std::atomic<bool> flag{true};
    try {
        execute(transfers, plan, {.cancel = {.cancelled = &flag}});
        ADD_FAILURE() << "no cancellation";
    } catch (const TransferError& e) {
        EXPECT_TRUE(e.cancelled);
        EXPECT_STREQ(e.what(), "Download cancelled");
    }

    DownloadPlan foreign = plan;
    // The bad entry follows a good one. The run must still fail without fetching the first file,
    // so schemes are checked for the whole plan up front.
    foreign.files.push_back({.name = "x.bin", .url = "ftp://h/x.bin"});
    EXPECT_EQ(error_of([&] { run(foreign); }), "No file transfer handles scheme 'ftp' for file 'x.bin'");
    foreign.files.back().url = "nocolon";
    // Without a colon there is no scheme to cut off, and the message quotes the whole URL in its
    // place.
    EXPECT_EQ(error_of([&] { run(foreign); }), "No file transfer handles scheme 'nocolon' for file 'x.bin'");

    // A manifest whose directory lies outside the repository writes nothing.
    DownloadPlan moved = plan;
    // The per-file directory overrides the plan's own, so a name that is harmless in itself could
    // still land elsewhere. `confine_to` limits the directory, not just the name.
    moved.files[0].download_path = (cache.path() / "elsewhere").string();
    const std::string error =
        error_of([&] { execute(transfers, moved, {.confine_to = {(cache.path() / "snap").string()}}); });
    EXPECT_EQ(error, "Refusing to write 'model.gguf' outside its repository: " + (cache.path() / "elsewhere").string());
    EXPECT_FALSE(fs::exists(cache.path() / "elsewhere"));
    // The log was last cleared before the first refusal, so this one count covers all the cases
    // above.
    EXPECT_EQ(downloads_seen(), 0u);
}

}  // namespace
}  // namespace nimbo::models
