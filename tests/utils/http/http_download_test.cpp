/*
 * Runs HttpClient::download_file against local servers in the test process and checks the files on
 * disk, the outcome and the requests that arrived. A test sets the public switches of BlobServer,
 * downloads into a TempDir and then reads back what the server recorded. Server threads and the
 * test thread share that record, the blob and its version under one mutex, while the switches are
 * written without it and so must be set before the first request. The static switches of
 * HttpClient outlive a test, so a test that sets one puts it back before an ASSERT can return
 * early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/utils/http/http_client.h"
#include "tests/utils/http/http_test_support.h"

namespace nimbo::utils {
namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// DownloadOutcome grows; the "?" covers values outside the cases. GoogleTest finds PrintTo by
// argument-dependent lookup, so the overload that calls this has to stay directly in the namespace
// of the enum.
const char* outcome_name(DownloadOutcome outcome) {
    switch (outcome) {
    case DownloadOutcome::Success:
        return "Success";
    case DownloadOutcome::Cancelled:
        return "Cancelled";
    case DownloadOutcome::Failed:
        return "Failed";
    case DownloadOutcome::Resumable:
        return "Resumable";
    case DownloadOutcome::DiskFull:
        return "DiskFull";
    case DownloadOutcome::Permanent:
        return "Permanent";
    case DownloadOutcome::DiscardPartial:
        return "DiscardPartial";
    }
    return "?";
}

}  // namespace

// Failure messages name the outcome instead of printing its bytes.
void PrintTo(DownloadOutcome outcome, std::ostream* out) { *out << outcome_name(outcome); }

}  // namespace nimbo::utils

namespace nimbo::test {
namespace {

namespace fs = std::filesystem;
using utils::DownloadOptions;
using utils::DownloadOutcome;
using utils::DownloadResult;
using utils::HttpAndHttps;
using utils::HttpClient;
using utils::HttpsOnly;

constexpr int64_t kMiB = 1024 * 1024;

// One request as it reached the server. A header that was not sent is stored as an empty string,
// so an empty range means the whole file was asked for.
struct Seen {
    std::string method;
    std::string range;
    std::string if_range;
    std::string authorization;
};

// A file server whose answers a test scripts: where each GET is cut, whether
// Range is honoured, which validators it sends, and when the file changes.
class BlobServer {
public:
    // The order matters: PrintTo for ChangeCase uses these values as indexes into its table of
    // names.
    enum class Validator { Etag, LastModified, WeakEtagAndDate };

    // The handlers capture this, so the object must stay where it was built. The server starts
    // last, when the members exist and the routes are registered.
    explicit BlobServer(std::string content) : data_(std::make_shared<const std::string>(std::move(content))) {
        server.http().Get("/blob", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // The digits in the path become the status, so /status/404 answers 404.
        server.http().Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = std::stoi(req.matches[1].str());
            res.set_content("nope", "text/plain");
        });
        // The target arrives decoded from the parameter u, so callers must encode the URL before
        // they put it in the query.
        server.http().Get("/go", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect(req.get_param_value("u"), 302);
        });
        server.http().Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
            // The count is read before this request is recorded: the first GET sees 0 and stalls,
            // the next sees 1 and gets a normal answer. gets() has released the mutex by the time
            // answer() or record() locks it.
            bool first = gets() == 0;
            if (!first) return answer(req, res);
            record(req);
            // The provider runs after this handler has returned, so it keeps its own reference to
            // the blob instead of reading data_ without the lock.
            auto data = data_;
            auto* stopping = &server.stopping();
            res.set_content_provider(data->size(), "application/octet-stream",
                                     [data, stopping](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first call sends 262144 bytes. The next one arrives
                                         // with a nonzero offset and sends nothing for up to 500
                                         // waits of 20 ms, about 10 seconds, unless the server is
                                         // stopping.
                                         if (offset == 0) return sink.write(data->data(), 256 * 1024);
                                         for (int i = 0; i < 500 && !*stopping; ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         // Returning false aborts the response, which leaves the
                                         // body shorter than the announced length.
                                         return false;
                                     });
        });
        server.start();
    }

    // Holds the mutex throughout, so the recorded request, the cut, the validator and the bytes
    // all belong to one version of the blob. It must not call anything that locks mutex_ again.
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto start = take_range_start(req);
        seen_.push_back({req.method, req.get_header_value("Range"), req.get_header_value("If-Range"),
                         req.get_header_value("Authorization")});
        const bool is_get = req.method == "GET";
        // Stays at -1 when no cut is scripted for this request. httplib also routes HEAD to Get
        // handlers, so only a real GET may use up an entry; with two entries the first two GETs
        // are cut and the third runs to the end.
        int64_t cut = -1;
        if (is_get && !cuts.empty()) {
            cut = cuts.front();
            cuts.erase(cuts.begin());
        }
        // The quotes are part of an entity tag, so version 1 is sent as "v1" with its quotes and
        // If-Range is compared in that form.
        const std::string etag = "\"v" + std::to_string(version_) + "\"";
        const std::string date = version_ == 1 ? "Wed, 01 Jan 2025 00:00:00 GMT" : "Thu, 02 Jan 2025 00:00:00 GMT";
        switch (validator) {
        case Validator::Etag:
            res.set_header("ETag", etag);
            break;
        case Validator::LastModified:
            res.set_header("Last-Modified", date);
            break;
        case Validator::WeakEtagAndDate:
            // If-Range needs a strong validator, so a weak tag cannot serve there and the date is
            // the one the client can use.
            res.set_header("ETag", "W/" + etag);
            res.set_header("Last-Modified", date);
            break;
        }
        const int64_t size = static_cast<int64_t>(data_->size());
        std::string if_range = req.get_header_value("If-Range");
        // A range counts only if the validator sent with it still matches. After the blob has
        // moved to version 2, an If-Range of "v1" fails here and the answer is the whole new file
        // with status 200.
        bool honour = start && !ignore_range && (if_range.empty() || if_range == etag || if_range == date);
        // Offsets start at 0, so a start equal to the size is already past the last byte: 102400
        // on a blob of 102400 bytes gives 416. The header then carries the real size, which lets
        // the client compare it with its partial file.
        if (start && (force_416 || (honour && *start >= size))) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        if (honour) {
            res.status = 206;
            // The end of a Content-Range is inclusive. Resuming 5242880 bytes at 1572864 gives
            // "bytes 1572864-5242879/5242880".
            res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) + "/" +
                                                std::to_string(size));
            serve_bytes(res, data_, *start, cut);
        } else {
            res.status = 200;
            serve_bytes(res, data_, 0, cut);
        }
        // Comes after the response has been set up, so the first GET still delivers the old blob.
        // The request was recorded above, hence the count of 1. The new blob has the same size, so
        // the length alone cannot reveal the change.
        if (is_get && change_after_first_get && gets_locked() == 1) {
            data_ = std::make_shared<const std::string>(random_blob(data_->size(), 99));
            version_ = 2;
        }
    }

    // For routes that do not go through answer(), which does its own recording. Takes the lock
    // itself, so it must not be called with mutex_ held.
    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({req.method, req.get_header_value("Range"), req.get_header_value("If-Range"),
                         req.get_header_value("Authorization")});
    }

    // Returns a copy, so the caller can go through it without the lock while requests still
    // arrive.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::vector<Seen> get_requests() {
        std::vector<Seen> out;
        for (const auto& s : seen())
            if (s.method == "GET") out.push_back(s);
        return out;
    }
    size_t gets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gets_locked();
    }
    std::string current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return *data_;
    }

    std::vector<int64_t> cuts;  // absolute offsets at which successive GETs drop
    bool ignore_range = false;
    bool force_416 = false;
    bool change_after_first_get = false;
    Validator validator = Validator::Etag;
    TestServer server;

private:
    // The caller must hold mutex_. answer() needs this form because a std::mutex cannot be locked
    // twice by the same thread.
    size_t gets_locked() const {
        return static_cast<size_t>(
            std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.method == "GET"; }));
    }
    // Guards data_, version_ and seen_, and the removal of entries from cuts inside answer().
    std::mutex mutex_;
    // The string is const and is replaced as a whole, so a response that holds the old pointer
    // keeps consistent bytes.
    std::shared_ptr<const std::string> data_;
    int version_ = 1;
    std::vector<Seen> seen_;
};

// Cuts the waits between retries to 10 to 20 ms so that failing downloads finish fast. Plain HTTP
// is allowed by default because BlobServer does not use TLS.
DownloadOptions quick_options(utils::HttpSecurityPolicy policy = HttpAndHttps) {
    return {.policy = policy, .retry_delay_ms = 10, .max_retry_delay_ms = 20};
}

// Gets the reference digest from an external program, so an error in the client's own hashing
// cannot confirm itself. A name other than sha256 or sha1 is hashed as a Git blob.
std::string digest_by_tool(const std::string& algorithm, const std::string& path) {
    if (algorithm == "sha256") return first_word(run_program({"sha256sum", path}).out);
    if (algorithm == "sha1") return first_word(run_program({"sha1sum", path}).out);
    return first_word(run_program({"git", "hash-object", path}).out);
}

class DownloadDoneMeans : public ::testing::TestWithParam<std::string> {};

TEST_P(DownloadDoneMeans, FiveMegabytesCutTwiceResumeToTheVerifiedFile) {
    TempDir dir;
    const std::string blob = random_blob(5 * kMiB, 7);
    write_file(dir.file("reference"), blob);
    const std::string digest = digest_by_tool(GetParam(), dir.file("reference"));
    // An absent tool would leave an empty digest; stopping here keeps that from looking like a
    // download failure.
    ASSERT_FALSE(digest.empty());

    BlobServer peer(blob);
    // The connection drops at 1572864 and 3670016 bytes, so the second and third GET must start at
    // exactly those offsets.
    peer.cuts = {3 * kMiB / 2, 7 * kMiB / 2};
    DownloadOptions options = quick_options();
    options.expected_hash = GetParam() + ":" + digest;
    int64_t last_done = 0, last_total = 0;
    auto progress = [&](int64_t done, int64_t total) {
        last_done = done;
        last_total = total;
        return true;
    };
    options.progress = progress;
    const std::string dest = dir.file("model.bin");
    DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, options);

    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(read_file(dest), blob);
    EXPECT_FALSE(fs::exists(dest + ".partial"));
    // Progress has to count from the start of the file, not of the attempt: the last attempt alone
    // carries just 1.5 MiB.
    EXPECT_EQ(last_done, 5 * kMiB);
    EXPECT_EQ(last_total, 5 * kMiB);
    auto gets = peer.get_requests();
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].range, "");
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(3 * kMiB / 2) + "-");
    EXPECT_EQ(gets[2].range, "bytes=" + std::to_string(7 * kMiB / 2) + "-");
    // The validator comes from the first response and must go with each resume, or a changed file
    // could be joined to old bytes.
    EXPECT_EQ(gets[1].if_range, "\"v1\"");
    EXPECT_EQ(gets[2].if_range, "\"v1\"");
}

TEST_P(DownloadDoneMeans, WrongHashFailsAndLeavesNoFile) {
    TempDir dir;
    BlobServer peer(random_blob(300 * 1024, 3));
    write_file(dir.file("other"), "something else");
    DownloadOptions options = quick_options();
    // One retry means two attempts in all, the number the error message has to report.
    options.max_retries = 1;
    // A well-formed digest of another file, so the failure comes from the comparison and not from
    // parsing.
    options.expected_hash = GetParam() + ":" + digest_by_tool(GetParam(), dir.file("other"));
    const std::string dest = dir.file("model.bin");
    DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, options);
    EXPECT_FALSE(r.succeeded());
    EXPECT_NE(r.error.find("hash mismatch"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("Download failed after 2 attempts."), std::string::npos) << r.error;
    EXPECT_FALSE(fs::exists(dest));
    // A complete file with the wrong hash must not stay behind as a partial, because a later
    // download would try to resume from it.
    EXPECT_FALSE(fs::exists(dest + ".partial"));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, DownloadDoneMeans, ::testing::Values("sha256", "git-sha1"));

// Pairs the validators the server offers with the If-Range value the client must send when it
// resumes.
struct ChangeCase {
    BlobServer::Validator validator;
    std::string expected_if_range;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    // Indexed by the enum value, so a new Validator needs an entry at the same position.
    static constexpr const char* kValidators[] = {"etag", "last_modified", "weak_etag_and_date"};
    *os << kValidators[static_cast<int>(c.validator)];
}

class RemoteChange : public ::testing::TestWithParam<ChangeCase> {};

// The first GET is cut at 1 MiB and the blob is then swapped for another of equal size. The resume
// carries the old validator, gets status 200 with the new file, and the result must equal the new
// blob alone.
TEST_P(RemoteChange, ChangedFileIsNeverSpliced) {
    TempDir dir;
    BlobServer peer(random_blob(2 * kMiB, 5));
    peer.validator = GetParam().validator;
    peer.cuts = {kMiB};
    peer.change_after_first_get = true;
    const std::string dest = dir.file("f");
    DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, quick_options());
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(read_file(dest), peer.current());
    auto gets = peer.get_requests();
    // A lower bound, since the client may take the new file from the second response or ask once
    // more.
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(kMiB) + "-");
    EXPECT_EQ(gets[1].if_range, GetParam().expected_if_range);
}

INSTANTIATE_TEST_SUITE_P(
    Validators, RemoteChange,
    ::testing::Values(ChangeCase{BlobServer::Validator::Etag, "\"v1\""},
                      ChangeCase{BlobServer::Validator::LastModified, "Wed, 01 Jan 2025 00:00:00 GMT"},
                      ChangeCase{BlobServer::Validator::WeakEtagAndDate, "Wed, 01 Jan 2025 00:00:00 GMT"}));

// The second GET asks for bytes from 1048576 but receives status 200 from byte 0. Appending that
// body would corrupt the file, so the client has to drop its partial and make a third request from
// 0.
TEST(Download, ServerIgnoringRangeStartsOverFromScratch) {
    TempDir dir;
    const std::string blob = random_blob(2 * kMiB, 11);
    BlobServer peer(blob);
    peer.ignore_range = true;
    peer.cuts = {kMiB};
    const std::string dest = dir.file("f");
    DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, quick_options());
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(read_file(dest), blob);
    auto gets = peer.get_requests();
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(kMiB) + "-");
    EXPECT_EQ(gets[2].range, "bytes=0-");
}

// The size sent with a 416 decides the result. A partial of 102400 bytes equals the remote size
// and is accepted after one GET; one of 102900 is dropped and fetched again; one of 1000 is
// refused although bytes are missing, which fails without a retry.
TEST(Download, RangeNotSatisfiable) {
    const std::string blob = random_blob(100 * 1024, 13);
    struct Case {
        std::string name;
        std::string partial;
        bool force_416;
        bool success;
        size_t gets;
    } cases[] = {
        {"partial is the whole file", blob, false, true, 1},
        {"partial longer than the remote", blob + std::string(500, 'j'), false, true, 2},
        {"partial shorter but refused", blob.substr(0, 1000), true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BlobServer peer(blob);
        peer.force_416 = c.force_416;
        const std::string dest = dir.file("f");
        // Placed before the download, so the very first request is already a resume.
        write_file(dest + ".partial", c.partial);
        DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, quick_options());
        EXPECT_EQ(r.succeeded(), c.success) << r.error;
        EXPECT_EQ(peer.get_requests().size(), c.gets);
        EXPECT_FALSE(fs::exists(dest + ".partial"));
        if (c.success) {
            EXPECT_EQ(read_file(dest), blob);
        } else {
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_NE(r.error.find("doesn't match remote size"), std::string::npos) << r.error;
        }
    }
}

// Custom headers must follow a redirect within one server but not to another, or a bearer token
// would leak to a host it was not meant for.
TEST(Download, HeadersStayWithTheirOrigin) {
    TempDir dir;
    const std::string blob = random_blob(1000, 17);
    BlobServer a(blob);
    BlobServer b(blob);
    const utils::HttpHeaders headers = {{"Authorization", "Bearer t"}};
    auto go = [](BlobServer& from, BlobServer& to) {
        return from.server.url("/go?u=" + httplib::detail::encode_query_param(to.server.url("/blob")));
    };

    DownloadOptions options = quick_options();
    options.headers = headers;
    DownloadResult same = HttpClient::download_file(go(a, a), dir.file("same"), options);
    ASSERT_TRUE(same.succeeded()) << same.error;
    // The last GET is the redirected one, since /go was recorded before /blob on the same server.
    EXPECT_EQ(a.get_requests().back().authorization, "Bearer t");

    DownloadResult cross = HttpClient::download_file(go(a, b), dir.file("cross"), options);
    ASSERT_TRUE(cross.succeeded()) << cross.error;
    EXPECT_EQ(read_file(dir.file("cross")), blob);
    ASSERT_EQ(b.get_requests().size(), 1u);
    EXPECT_EQ(b.get_requests()[0].authorization, "");
}

TEST(Download, HttpsRedirectToPlainHttpIsPermanent) {
    TempDir dir;
    TlsFiles tls = make_test_certificate(dir.path());
    // OpenSSL reads this variable when it looks up its default certificate file, which makes the
    // client accept the test certificate.
    setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
    BlobServer plain(random_blob(1000, 19));
    TestServer secure(tls);
    const std::string blob = random_blob(1000, 23);
    secure.http().Get("/blob", [&blob](const httplib::Request&, httplib::Response& res) {
        res.set_content(blob, "application/octet-stream");
    });
    secure.http().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("u"), 302);
    });
    secure.start();

    // Shows first that TLS and the certificate work, so the next failure can only come from the
    // redirect.
    DownloadResult ok = HttpClient::download_file(secure.url("/blob"), dir.file("ok"), quick_options(HttpsOnly));
    EXPECT_TRUE(ok.succeeded()) << ok.error;
    EXPECT_EQ(read_file(dir.file("ok")), blob);

    const std::string down = secure.url("/go?u=" + httplib::detail::encode_query_param(plain.server.url("/blob")));
    DownloadResult r = HttpClient::download_file(down, dir.file("down"), quick_options(HttpsOnly));
    // The checks since setenv are EXPECTs, which do not return, so this line is reached even if
    // one of them fails.
    unsetenv("SSL_CERT_FILE");
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.outcome, DownloadOutcome::Permanent);
    EXPECT_NE(r.error.find("Redirect to a disallowed scheme: http"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("after 1 attempts"), std::string::npos) << r.error;
    // The redirect has to be rejected before a connection is used: the plain server must not see a
    // request at all.
    EXPECT_TRUE(plain.seen().empty());
}

// The first response stops after 256 KiB without closing the connection, so only the stall timeout
// can end it. The retry must keep those bytes and resume at 262144.
TEST(Download, StalledTransferIsResumed) {
    TempDir dir;
    const std::string blob = random_blob(kMiB, 29);
    BlobServer peer(blob);
    DownloadOptions options = quick_options();
    options.stall_timeout = 1;
    const std::string dest = dir.file("f");
    DownloadResult r = HttpClient::download_file(peer.server.url("/stall"), dest, options);
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(read_file(dest), blob);
    auto gets = peer.get_requests();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].range, "bytes=262144-");
}

// Covers four ways to stop a download. The partial file has to survive as an exact prefix of the
// blob, at least as long as the 100 bytes it began with, so that a later call can resume.
TEST(Download, CancellationKeepsThePartialFile) {
    const std::string blob = random_blob(4 * kMiB, 31);
    std::atomic<bool> flag{true};
    struct Case {
        std::string name;
        utils::HttpRequestCancel cancel;
        bool stop_from_progress;
        bool shutdown;
    } cases[] = {
        {"cancel flag", {&flag, {}}, false, false},
        {"cancel callable", {nullptr, [] { return true; }}, false, false},
        {"progress says stop", {}, true, false},
        {"shutdown", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BlobServer peer(blob);
        const std::string dest = dir.file("f");
        write_file(dest + ".partial", blob.substr(0, 100));
        HttpClient::shutdown_requested = c.shutdown;
        DownloadOptions options = quick_options();
        options.cancel = c.cancel;
        // Returning false asks the client to stop, here once 2 of the 4 MiB are done, so this case
        // stops in mid-transfer.
        if (c.stop_from_progress) options.progress = [](int64_t done, int64_t) { return done < 2 * kMiB; };
        DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dest, options);
        // Static state, reset before the ASSERT below can leave the test; otherwise later
        // downloads would be cancelled too.
        HttpClient::shutdown_requested = false;
        EXPECT_FALSE(r.succeeded());
        EXPECT_EQ(r.outcome, DownloadOutcome::Cancelled);
        EXPECT_EQ(r.error, "Download cancelled by user");
        ASSERT_TRUE(fs::exists(dest + ".partial"));
        std::string partial = read_file(dest + ".partial");
        EXPECT_GE(partial.size(), 100u);
        EXPECT_EQ(partial, blob.substr(0, partial.size()));
        EXPECT_FALSE(fs::exists(dest));
    }
}

// The back-off grows to minutes: neither a cancel nor the shutdown waits it out.
TEST(Download, ACancelOrTheShutdownEndsTheBackOffBeforeARetry) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "cancel flag");
        TempDir dir;
        BlobServer peer("x");
        std::atomic<bool> flag{false};
        DownloadOptions options = quick_options();
        // One wait of 60 seconds is far above the 10 second limit checked below, so a back-off
        // that ignores the stop is certain to show.
        options.retry_delay_ms = options.max_retry_delay_ms = 60000;
        options.cancel = {&flag, {}};
        std::thread stopper([&] {
            while (peer.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The request has been seen, but its 500 answer still has to reach the client; the
            // pause gives it time to enter the back-off.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (shutdown ? HttpClient::shutdown_requested : flag) = true;
        });
        const auto start = std::chrono::steady_clock::now();
        const DownloadResult r = HttpClient::download_file(peer.server.url("/status/500"), dir.file("f"), options);
        const auto took = std::chrono::steady_clock::now() - start;
        // Joined before flag and peer go out of scope, since the thread uses both by reference.
        stopper.join();
        HttpClient::shutdown_requested = false;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(r.outcome, DownloadOutcome::Cancelled);
        EXPECT_EQ(peer.seen().size(), 1u) << "no retry after the stop";
    }
}

// 404 and 403 end after one request, while 500 and 429 use both retries and make three. The error
// body must not be left behind as a partial file.
TEST(Download, HttpErrorsRetryOnlyWhenRetryCanHelp) {
    struct Case {
        int status;
        size_t requests;
    } cases[] = {{404, 1}, {403, 1}, {500, 3}, {429, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TempDir dir;
        BlobServer peer("x");
        DownloadOptions options = quick_options();
        options.max_retries = 2;
        const std::string url = peer.server.url("/status/" + std::to_string(c.status));
        DownloadResult r = HttpClient::download_file(url, dir.file("f"), options);
        EXPECT_FALSE(r.succeeded());
        EXPECT_EQ(peer.seen().size(), c.requests);
        EXPECT_NE(r.error.find("HTTP error " + std::to_string(c.status) + " for URL: " + url), std::string::npos)
            << r.error;
        EXPECT_FALSE(fs::exists(dir.file("f.partial")));
    }
}

// An existing file is kept without any request when no hash is expected or when the hash matches.
// When it differs, one GET replaces the file.
TEST(Download, ExistingDestination) {
    const std::string blob = random_blob(2000, 37);
    TempDir ref;
    write_file(ref.file("blob"), blob);
    const std::string good = "sha256:" + digest_by_tool("sha256", ref.file("blob"));
    struct Case {
        std::string name;
        std::string existing;
        std::string expected_hash;
        size_t requests;
    } cases[] = {
        {"no expectation", "old content", "", 0},
        {"matching", blob, good, 0},
        {"not matching", "old content", good, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        BlobServer peer(blob);
        write_file(dir.file("f"), c.existing);
        DownloadOptions options = quick_options();
        options.expected_hash = c.expected_hash;
        DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dir.file("f"), options);
        EXPECT_TRUE(r.succeeded()) << r.error;
        EXPECT_EQ(peer.seen().size(), c.requests);
        EXPECT_EQ(read_file(dir.file("f")), c.requests ? blob : c.existing);
    }
}

// The hash is checked before anything else: neither a destination nor a partial file may appear,
// and the error is about the hash rather than the connection.
TEST(Download, InvalidExpectationTouchesNothing) {
    TempDir dir;
    DownloadOptions options;
    options.policy = HttpAndHttps;
    options.expected_hash = "md5:d41d8cd98f00b204e9800998ecf8427e";
    DownloadResult r = HttpClient::download_file("http://127.0.0.1:1/x", dir.file("f"), options);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.error, "Invalid or unsupported expected hash: md5:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace nimbo::test

namespace nimbo::test {
namespace {

TEST(Download, RateLimitSerialisesAttempts) {
    TempDir dir;
    const std::string blob = random_blob(512 * 1024, 43);
    BlobServer peer(blob);
    // Static, so it applies to every download in the process until it is set back to 0 below,
    // ahead of the first ASSERT.
    HttpClient::download_rate_limit = 64 * kMiB;
    bool held_during_transfer = true;
    auto progress = [&](int64_t, int64_t) {
        if (HttpClient::download_mutex.try_lock()) {
            held_during_transfer = false;
            HttpClient::download_mutex.unlock();
        }
        return true;
    };
    DownloadOptions options = quick_options();
    options.progress = progress;
    DownloadResult r = HttpClient::download_file(peer.server.url("/blob"), dir.file("f"), options);
    HttpClient::download_rate_limit = 0;
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_TRUE(held_during_transfer);
    EXPECT_EQ(read_file(dir.file("f")), blob);
    // The mutex must be free again once the call returns, or the next rate-limited download would
    // block forever.
    ASSERT_TRUE(HttpClient::download_mutex.try_lock());
    HttpClient::download_mutex.unlock();
}

}  // namespace
}  // namespace nimbo::test
