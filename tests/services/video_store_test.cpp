// The video store: clip names (checked before any file access), parameters,
// reservations, writes and reads, clean-up against a snapshot of the jobs,
// and the status a video client sees.

#include "server/services/video_store.h"

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/utils/paths/path_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kHex32 = "0123456789abcdef0123456789abcdef";
// The prefix is 6 characters and the digits 32, so a valid name has 38. Names built from this one
// below differ from it in a single respect, so a rejection points at one rule.
const std::string kClip = "video-" + kHex32;

// Names a request or a backend might send; none may reach a path.
std::vector<std::string> hostile_names() {
    // Several of these have exactly the right length, so a check of length and prefix alone would
    // let them through: 29 digits plus "/..", 31 digits plus a NUL, and 32 dots. The name with a
    // NUL after a full clip name would look valid to code that stops at the NUL, as C strings do.
    return {"",
            "../" + kClip,
            "video-../../../../etc/passwd00000",
            "video-" + kHex32.substr(0, 29) + "/..",
            std::string("video-") + kHex32.substr(0, 31) + '\0',
            kClip + std::string(1, '\0') + "/../x",
            "video-" + std::string(32, '.')};
}

// Points the cache at a temporary directory for each test. Reservations live in the store itself,
// not in the fixture, so they would carry over into the next test unless TearDown dropped them.
class VideoStore : public ::testing::Test {
protected:
    void SetUp() override { utils::set_cache_dir_override((dir_ / "cache").string()); }
    void TearDown() override {
        // Must run before the override is lifted: with an empty snapshot no clip is protected, so
        // this deletes the clips in whatever cache directory is set at the time.
        video_store::clean_up([] { return video_store::CleanupSnapshot{}; });  // drops every reservation
        utils::set_cache_dir_override("");
    }
    // Built by hand rather than asked of the store, so that the tests check the store's own idea
    // of the path.
    fs::path videos() const { return dir_ / "cache" / "videos"; }
    // The directory is made only when a file is put there, which lets other tests check that the
    // store did not create it. The temporary stream closes at the end of the statement, so the
    // bytes are on disk on return.
    void put(const std::string& name, const std::string& bytes = "clip") const {
        fs::create_directories(videos());
        std::ofstream(videos() / name, std::ios::binary) << bytes;
    }

    testing::ScopedTempDir dir_;
};

TEST_F(VideoStore, OnlyVideoDashAnd32LowerHexDigitsNameAClip) {
    EXPECT_EQ(video_store::videos_dir(), dir_ / "cache" / "videos");
    EXPECT_TRUE(video_store::is_valid_file_name(kClip));
    std::vector<std::string> bad = hostile_names();
    bad.insert(bad.end(), {"video-0123456789ABCDEF0123456789abcdef", "video-" + kHex32.substr(1), kClip + "0",
                           kClip + ".webm", "Video-" + kHex32, "video_" + kHex32});
    // Names are printed as JSON because some contain NUL bytes, which the dump shows as escapes.
    for (const std::string& name : bad) EXPECT_FALSE(video_store::is_valid_file_name(name)) << json(name).dump();

    const std::string a = video_store::new_id(), b = video_store::new_id();
    EXPECT_EQ(a.size(), 38u);
    EXPECT_TRUE(video_store::is_valid_file_name(a)) << a;
    EXPECT_TRUE(video_store::is_valid_file_name(b)) << b;
    EXPECT_NE(a, b);
}

TEST_F(VideoStore, ParamsAreCheckedInTableOrderAndWholeFloatsBecomeIntegers) {
    // One call of parse_params: it returns the failure text, empty when the parameters are
    // accepted, and may rewrite them in place.
    struct Case {
        json params;
        std::string failure;
        json after;  // the params afterwards, when checked
    };
    // The largest unsigned seed would turn into -1, a permitted seed, if it were converted to a
    // signed 64-bit integer before the range check. 9.3e18 is a whole number too, but lies past
    // the signed maximum of about 9.22e18. The last two cases hold two bad values each and fix
    // which is reported: fps before width, and seed before duration. The latter is not the
    // alphabetical order in which the JSON object stores its keys, so the checks cannot simply
    // follow the object.
    const std::vector<Case> cases = {
        {{{"fps", 0}}, "'fps' is out of range", nullptr},
        {{{"fps", 24.0}}, "", {{"fps", 24}}},
        {{{"fps", 24.5}}, "'fps' must be an integer", nullptr},
        {{{"fps", "24"}}, "'fps' must be an integer", nullptr},
        {{{"fps", true}}, "'fps' must be an integer", nullptr},
        {{{"fps", nullptr}}, "", {{"fps", nullptr}}},
        {{{"seed", -1}}, "", {{"seed", -1}}},
        {{{"seed", 18446744073709551615u}}, "'seed' is out of range", nullptr},
        {{{"seed", 9.3e18}}, "'seed' is out of range", nullptr},
        {{{"video_frames", 1025}}, "'video_frames' is out of range", nullptr},
        {{{"steps", 1000}, {"width", 4096}, {"height", 1}}, "", nullptr},
        {{{"duration", 600}}, "", nullptr},
        {{{"duration", 600.5}}, "'duration' is out of range", nullptr},
        {{{"duration", -0.1}}, "'duration' is out of range", nullptr},
        {{{"cfg_scale", "7"}}, "'cfg_scale' must be a number", nullptr},
        {{{"flow_shift", -3.5}, {"prompt", 7}}, "", nullptr},
        {{{"width", 0}, {"fps", 0}}, "'fps' is out of range", nullptr},
        {{{"duration", "x"}, {"seed", "x"}}, "'seed' must be an integer", nullptr},
    };
    for (const Case& c : cases) {
        // A copy, since the call may change it and the original is still needed for the messages.
        json params = c.params;
        EXPECT_EQ(video_store::parse_params(params), c.failure) << c.params.dump();
        if (!c.after.is_null()) {
            EXPECT_EQ(params, c.after) << c.params.dump();
            // The comparison above cannot tell 24 from 24.0, because the JSON library compares
            // numbers by value, so the type is checked separately. It must come second: where
            // "fps" is absent, as in the seed case, the subscript adds it as null and the objects
            // would no longer be equal.
            EXPECT_FALSE(params["fps"].is_number_float()) << "stored back as an integer";
        }
    }
}

TEST_F(VideoStore, AReservationHandsOutAFreshNameUnlessThePreferredOneIsFree) {
    EXPECT_EQ(video_store::reserve_output(kClip, "j1"), kClip);
    // No file exists yet, so the reservation alone is what blocks the name.
    const std::string taken = video_store::reserve_output(kClip, "j2");
    EXPECT_NE(taken, kClip) << "already reserved";
    const std::string on_disk = "video-" + std::string(32, '1');
    put(on_disk);
    std::vector<std::string> preferred = hostile_names();
    preferred.push_back(on_disk);
    // Neither an invalid name nor one already on disk is an error: the caller gets a fresh valid
    // name and must use the one returned.
    for (const std::string& name : preferred) {
        const std::string got = video_store::reserve_output(name, "j3");
        EXPECT_TRUE(video_store::is_valid_file_name(got)) << got;
        EXPECT_NE(got, name);
    }
    video_store::release_reservation(kClip);
    // Releasing a name that was never reserved does nothing.
    video_store::release_reservation("video-unknown");
    EXPECT_EQ(video_store::reserve_output(kClip, "j4"), kClip) << "released";
    // Joined to the videos directory, "video-../../../../etc/passwd00000" climbs out of
    // "video-..", "videos" and "cache" and would land in "etc" directly under the temporary
    // directory.
    EXPECT_FALSE(fs::exists(dir_ / "etc"));
}

TEST_F(VideoStore, WritesAndReadsOnlyClipNames) {
    for (const std::string& name : hostile_names()) {
        // Caught by hand rather than with EXPECT_THROW so that the message can be compared as
        // well.
        try {
            video_store::write(name, "bytes");
            ADD_FAILURE() << "wrote " << json(name).dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid video file name");
        }
        // A refused read must leave the caller's string alone, so it starts with a value that
        // would show any change.
        std::string bytes = "kept";
        EXPECT_FALSE(video_store::read_clip(name, bytes)) << json(name).dump();
        EXPECT_EQ(bytes, "kept");
    }
    // The name has to be checked before the directories are created, or the refused writes would
    // have left the cache directory behind.
    EXPECT_FALSE(fs::exists(dir_ / "cache")) << "an invalid name creates nothing";

    std::string bytes;
    EXPECT_FALSE(video_store::read_clip(kClip, bytes)) << "missing";
    // The explicit length keeps the NUL in the middle; without it the string would end after four
    // bytes. Reading all nine back shows that the data is treated as binary.
    const std::string clip("\x1a\x45\xdf\xa3\0webm", 9);
    video_store::write(kClip, clip);
    ASSERT_TRUE(video_store::read_clip(kClip, bytes));
    EXPECT_EQ(bytes, clip);
    // Seven bytes over nine: if the old file were not truncated, its last two bytes would remain
    // at the end.
    video_store::write(kClip, "shorter");
    ASSERT_TRUE(video_store::read_clip(kClip, bytes));
    EXPECT_EQ(bytes, "shorter") << "truncated";
}

TEST_F(VideoStore, AWriteThatFailsNamesTheDirectory) {
    fs::create_directories(dir_ / "cache");
    // A regular file under the directory's name makes it impossible to create the directory or a
    // clip inside it.
    std::ofstream(videos()) << "a file where the directory belongs";
    try {
        video_store::write(kClip, "bytes");
        ADD_FAILURE() << "wrote";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "could not write the video to " + utils::path_to_utf8(videos()));
    }
}

TEST_F(VideoStore, CleanUpKeepsWhatJobsNameOrReserveAndRemovesTheRest) {
    const std::string named = "video-" + std::string(32, 'a');
    const std::string orphan = "video-" + std::string(32, 'b');
    const std::string upper = "video-" + std::string(32, 'B');
    put(named);
    put(orphan);
    put(upper);
    put("notes.txt");
    // Reserved before the file is written, because a name that exists on disk is not handed out.
    const std::string reserved = video_store::reserve_output("video-" + std::string(32, 'c'), "live");
    put(reserved);
    const std::string stale = video_store::reserve_output("video-" + std::string(32, 'd'), "gone");
    put(stale);

    // The snapshot holds the clip names that jobs refer to, then the ids of the jobs that still
    // exist. A clip stays if it is in the first list or if its reservation belongs to a job in the
    // second.
    video_store::clean_up([&] { return video_store::CleanupSnapshot{{named}, {"live"}}; });
    EXPECT_TRUE(fs::exists(videos() / named));
    EXPECT_TRUE(fs::exists(videos() / reserved)) << "its job is still listed";
    EXPECT_FALSE(fs::exists(videos() / orphan));
    EXPECT_FALSE(fs::exists(videos() / stale)) << "its job is gone";
    // With capital letters this is not a clip name, so clean-up leaves it alone, just like the
    // text file: it removes only what could be a clip of the store.
    EXPECT_TRUE(fs::exists(videos() / upper));
    EXPECT_TRUE(fs::exists(videos() / "notes.txt"));
    // Getting the same name back takes both halves of the clean-up: the file must be deleted and
    // the reservation dropped.
    EXPECT_EQ(video_store::reserve_output(stale, "next"), stale) << "the stale reservation was dropped";

    // Once a job names the reserved clip, the name protects it and the reservation goes.
    video_store::clean_up([&] { return video_store::CleanupSnapshot{{reserved}, {"live"}}; });
    EXPECT_TRUE(fs::exists(videos() / reserved));
    EXPECT_NE(video_store::reserve_output(reserved, "other"), reserved) << "its file exists";
}

TEST_F(VideoStore, TheSnapshotIsTakenWithoutTheStoreAndSparesWhatIsReservedMeanwhile) {
    const std::string early = video_store::reserve_output("video-" + std::string(32, 'a'), "gone");
    put(early);
    // Declared outside the callback because a future from std::async waits for its thread when
    // destroyed. Inside, it would block the callback if the reservation were itself waiting for
    // the clean-up to finish.
    std::future<std::string> reserved;
    std::string during;
    video_store::clean_up([&] {
        // A generation that starts while the jobs are read reserves its clip at once, on its own thread.
        reserved = std::async(std::launch::async, [] {
            return video_store::reserve_output("video-" + std::string(32, 'b'), "started-meanwhile");
        });
        // If clean_up held the store's lock during the callback, an unconditional get() would hang
        // forever. The time limit turns that into a failure below.
        if (reserved.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
            during = reserved.get();
            put(during);
        }
        return video_store::CleanupSnapshot{{}, {"live"}};
    });
    // The get() in the message runs only on failure. The future is then still unread, and clean_up
    // has returned, so the reservation can finish.
    ASSERT_FALSE(during.empty()) << "the reservation waited for the snapshot: " << reserved.get();
    EXPECT_FALSE(fs::exists(videos() / early)) << "reserved before the snapshot by a job it did not list";
    // Its job is missing from the live list, as is that of the early clip. What saves it is that
    // the reservation was made after the snapshot began.
    EXPECT_TRUE(fs::exists(videos() / during)) << "reserved after the snapshot began, by a job it could not see";
    EXPECT_NE(video_store::reserve_output(during, "other"), during);
}

TEST_F(VideoStore, AClipThatCannotBeRemovedIsLoggedAndTheRestGoes) {
    const std::string stuck = "video-" + std::string(32, 'e');
    // A directory with a file in it cannot be deleted as a single file, so this removal fails
    // without relying on permissions. The name is a valid clip name; otherwise clean-up would pass
    // it over.
    fs::create_directories(videos() / stuck);
    std::ofstream(videos() / stuck / "inside") << "x";
    put(kClip);
    testing::LogCapture log;
    video_store::clean_up([] { return video_store::CleanupSnapshot{}; });
    // Only the text up to the colon is compared, since the reason after it depends on the system.
    EXPECT_TRUE(log.contains("Could not remove " + stuck + ": ")) << log.text();
    EXPECT_FALSE(fs::exists(videos() / kClip));
}

TEST_F(VideoStore, CleanUpWithoutTheDirectoryOnlyPrunesReservations) {
    const std::string name = video_store::reserve_output(kClip, "gone");
    video_store::clean_up([] { return video_store::CleanupSnapshot{}; });
    // A missing directory is neither an error nor created by the clean-up.
    EXPECT_FALSE(fs::exists(videos()));
    EXPECT_EQ(video_store::reserve_output(kClip, "again"), kClip);
    // Confirms that the first reservation really held this name; without that, getting it again
    // would not show that anything was pruned.
    EXPECT_EQ(name, kClip);
}

// Takes the object by value, so each case gets its own changed copy and the shared step stays as
// it is.
json with(json object, const char* key, const char* value) {
    object[key] = value;
    return object;
}

TEST(VideoJobs, StatusAsAVideoClientSeesIt) {
    const json step = {{"id", "video"}, {"op", "generate_video"}, {"status", "completed"}};
    struct Case {
        json job;
        bool video;
        std::string status;
    };
    // A video job has exactly one step, and that step's op is "generate_video". When such a job is
    // paused although its step is completed, the client sees "completed"; with the step still
    // pending it stays "paused". An interrupted job becomes "canceled" when its error is absent or
    // empty, and "failed" when there is a text. The last two cases check that a step without an
    // op, or one that is a bare string, is simply not a video, and that a missing status reads as
    // empty.
    const std::vector<Case> cases = {
        {{{"status", "paused"}, {"steps", json::array({step})}}, true, "completed"},
        {{{"status", "paused"}, {"steps", {with(step, "status", "pending")}}}, true, "paused"},
        {{{"status", "paused"}, {"steps", {step, step}}}, false, "paused"},
        {{{"status", "interrupted"}, {"steps", json::array({step})}}, true, "canceled"},
        {{{"status", "interrupted"}, {"error", ""}, {"steps", json::array({step})}}, true, "canceled"},
        {{{"status", "interrupted"}, {"error", "boom"}, {"steps", json::array({step})}}, true, "failed"},
        {{{"status", "running"}, {"steps", {with(step, "op", "load")}}}, false, "running"},
        {{{"steps", {{{"id", "x"}}}}}, false, ""},
        {{{"status", "queued"}, {"steps", {"generate_video"}}}, false, "queued"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_video_job(c.job), c.video) << c.job.dump();
        EXPECT_EQ(video_status_from_job(c.job), c.status) << c.job.dump();
    }
    EXPECT_FALSE(is_video_job(json::array()));
    // Unlike a missing status, one of the wrong type is not smoothed over: the JSON library's type
    // error reaches the caller.
    EXPECT_THROW(video_status_from_job({{"status", 3}}), json::type_error);
}

}  // namespace
}  // namespace nimbo
