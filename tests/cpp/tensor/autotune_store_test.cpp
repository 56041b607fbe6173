/*
 * Exercises the autotune store: a JSON file that maps keys to buckets of scored entries, and the
 * kernel records built on it. The tests write a file or build a store in memory, pass it through
 * load, save, upsert, record and lookup, and compare the status, entries, warnings and directory
 * contents that result. A temporary directory per case keeps the files apart, and a log sink that
 * collects warnings stands in for the process-wide one while a test needs it. Two tests fork
 * writers that share one path, to show that saves are whole and records are not lost. The death
 * tests run in bounded child processes, because a wrong read there could block or use up memory.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "util/child_limits.h"
#include "tensor/kernels/kernel_store.h"
#include "tensor/kernels/autotune_store.h"
#include "tensor/gpu/context.h"
#include "util/env.h"
#include "util/log.h"
#include "util/test_locales.h"

namespace fs = std::filesystem;
using qn::util::AutoTuneBucket;
using qn::util::AutoTuneEntry;
using qn::util::AutoTuneStore;
using qn::util::Feature;
using qn::util::StoreJson;
using qn::util::StoreLoadStatus;

namespace {

// Owns a fresh directory for one scope and deletes it with everything in it at the end. A process
// that leaves through _exit or _Exit skips the destructor, so the forked writers leave the
// parent's directory alone and the death-test children have to delete their own.
class TempDir {
public:
    TempDir() {
        // The process id separates test processes running at once and the counter separates
        // directories within one process, so two objects alive together get names ending in _0 and
        // _1, for instance.
        path_ = fs::temp_directory_path() / ("qn_store_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // A former process with the same id may have left this name behind; its files would upset
        // the tests that count directory entries.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    fs::path path_;
};

// Replaces the whole file. Binary mode keeps the bytes exactly as given, and an empty text still
// creates a file of zero length, which the load tests tell apart from a missing one.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Builds an entry whose features are derived from its context, so the two agree unless a test
// changes one of them afterwards.
AutoTuneEntry entry(std::uint64_t ts, double score, StoreJson context, StoreJson params = StoreJson{{"k", 1}}) {
    AutoTuneEntry e;
    e.updated_unix = ts;
    e.score = score;
    e.params = std::move(params);
    // The features must be computed before the next statement moves the context away.
    e.features = qn::util::features_from_context(context);
    e.context = std::move(context);
    return e;
}

// Collects warning events for its lifetime.
class WarnCapture {
public:
    WarnCapture() {
        // The sink holds a pointer to this object, so the object must stay in place until its
        // destructor puts the former sink back. Records are not passed on to the former sink while
        // this one is installed, and those below or above the warning level are dropped.
        previous_ = qn::util::set_log_sink([this](const qn::util::LogRecord& r) {
            if (r.level != qn::util::LogLevel::Warn) return;
            std::lock_guard lock(mutex_);
            messages_.push_back(r.message);
        });
    }
    ~WarnCapture() { qn::util::set_log_sink(previous_); }
    std::vector<std::string> messages() {
        // Returns a copy taken under the lock, since the sink may be called from another thread
        // while a test looks at the messages.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    qn::util::LogSink previous_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

constexpr const char* kOneEntry = R"({"k": {"entries": [{"updated_unix": 5, "score": 1.5, "params": {"kernel": "m8n12"}, "context": {"rows": 64}, "features": [{"key": "rows", "value": 64.0}]}]}})";

}  // namespace

// Each row gives a file text and the status that load_checked must report. The store is empty in
// every row, so only the status separates a valid store without keys ("{}") from a missing or
// malformed one. One bad entry makes the whole file invalid rather than being skipped, and load
// must return the same empty store without the status.
TEST(AutoTuneStoreLoad, UnusableFilesLoadEmptyWithTheirStatus) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        StoreLoadStatus status;
    };
    const Case cases[] = {
        {"missing", nullptr, StoreLoadStatus::Missing},
        {"empty file", "", StoreLoadStatus::Invalid},
        {"empty array", "[]", StoreLoadStatus::Invalid},
        {"null", "null", StoreLoadStatus::Invalid},
        {"empty object", "{}", StoreLoadStatus::Loaded},
        {"trailing text", R"({} x)", StoreLoadStatus::Invalid},
        {"mixed layouts", R"({"a": {"entries": []}, "b": {"params": 1, "score": 1.0, "updated_unix": 3}})",
         StoreLoadStatus::Invalid},
        {"entry without features",
         R"({"k": {"entries": [{"updated_unix": 1, "score": 1.0, "params": null, "context": null}]}})",
         StoreLoadStatus::Invalid},
        {"entry without context",
         R"({"k": {"entries": [{"updated_unix": 1, "score": 1.0, "params": null, "features": []}]}})",
         StoreLoadStatus::Invalid},
        {"duplicated member",
         R"({"k": {"entries": [{"updated_unix": 1, "updated_unix": 2, "score": 1.0, "params": null, "context": null, "features": []}]}})",
         StoreLoadStatus::Invalid},
        {"negative timestamp",
         R"({"k": {"entries": [{"updated_unix": -1, "score": 1.0, "params": null, "context": null, "features": []}]}})",
         StoreLoadStatus::Invalid},
        {"string score",
         R"({"k": {"entries": [{"updated_unix": 1, "score": "1", "params": null, "context": null, "features": []}]}})",
         StoreLoadStatus::Invalid},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path p = dir / "kernels.json";
        // A null text leaves the path without a file and gives Missing, while "" creates an empty
        // file and gives Invalid.
        if (c.text) write_file(p, c.text);
        auto out = AutoTuneStore::load_checked(p);
        EXPECT_TRUE(out.store.empty()) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_TRUE(AutoTuneStore::load(p).empty()) << c.name;
    }
}

TEST(AutoTuneStoreLoad, NulByteAfterTheStoreIsInvalid) {
    // Only white space may follow the store's object; a NUL byte is none.
    const std::string store = R"({"k": {"entries": []}})";
    ASSERT_EQ(qn::util::parse_store_text(store).status, StoreLoadStatus::Loaded);
    // The texts are joined as std::string, so the NUL counts as part of the length and a parser
    // that stops at it would wrongly accept all three. The store is 22 bytes long, which makes the
    // texts 23, 31 and 45 bytes; the size printed on failure therefore identifies the case.
    for (const std::string& text : {store + '\0', store + '\0' + "not json", store + '\0' + store}) {
        const auto out = qn::util::parse_store_text(text);
        EXPECT_EQ(out.status, StoreLoadStatus::Invalid) << text.size();
        EXPECT_TRUE(out.store.empty()) << text.size();
    }
}

TEST(AutoTuneStoreLoad, DirectoryIsUnreadable) {
    TempDir dir;
    // A directory exists, so the status is not Missing, and it differs from the NotRegular status
    // that a FIFO or device gets.
    EXPECT_EQ(AutoTuneStore::load_checked(dir.path()).status, StoreLoadStatus::Unreadable);
}

TEST(AutoTuneStoreLoad, TooDeepNestingIsInvalid) {
    // The entry has every required member and its brackets balance, so nesting is the only reason
    // to refuse it: 200 arrays inside the four levels of root, bucket, entry list and entry make
    // 204.
    std::string deep = R"({"k": {"entries": [{"updated_unix": 1, "score": 1.0, "context": null, "features": [], "params": )";
    deep += std::string(200, '[') + std::string(200, ']') + "}]}}";
    EXPECT_EQ(qn::util::parse_store_text(deep).status, StoreLoadStatus::Invalid);
}

// In the legacy layout a key holds one record directly, with no entry list. Loading turns it into
// a bucket with a single entry whose context is null and whose features are empty, as the old
// record has neither.
TEST(AutoTuneStoreLoad, LegacyFileConvertsAndSavesCurrentLayout) {
    TempDir dir;
    fs::path p = dir / "kernels.json";
    write_file(p, R"({"key": {"params": {"tile": 8}, "score": 1.5, "updated_unix": 100}})");
    auto out = AutoTuneStore::load_checked(p);
    ASSERT_EQ(out.status, StoreLoadStatus::Legacy);
    const AutoTuneBucket* b = out.store.find("key");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->entries.size(), 1u);
    EXPECT_EQ(b->entries[0].params, (StoreJson{{"tile", 8}}));
    EXPECT_EQ(b->entries[0].score, 1.5);
    EXPECT_EQ(b->entries[0].updated_unix, 100u);
    EXPECT_TRUE(b->entries[0].context.is_null());
    EXPECT_TRUE(b->entries[0].features.empty());
    // Loading alone does not rewrite the file. The save does, which is why the next load reports
    // Loaded instead of Legacy.
    ASSERT_TRUE(out.store.save(p));
    EXPECT_EQ(AutoTuneStore::load_checked(p).status, StoreLoadStatus::Loaded);
}

TEST(AutoTuneStoreLoad, ExtraMemberIsDroppedOnSave) {
    std::string text = kOneEntry;
    // The entry now reads "updated_unix": 5, "note": "x", "score": 1.5. An unknown member does not
    // invalidate the file, unlike a missing or repeated one, but it is not carried through a load
    // and save either.
    text.insert(text.find("\"score\""), R"("note": "x", )");
    auto out = qn::util::parse_store_text(text);
    ASSERT_EQ(out.status, StoreLoadStatus::Loaded);
    EXPECT_EQ(qn::util::serialize_store(out.store).find("note"), std::string::npos);
}

TEST(AutoTuneStoreSave, PrettyFormKeepsNumberKindsAndHasNoTrailingNewline) {
    AutoTuneStore store;
    // The context holds the same value once as an integer and once as a float. Both give the
    // feature value 64.0, while the context itself must keep the two kinds apart.
    AutoTuneEntry e = entry(7, 2.0, StoreJson{{"a", 64}, {"b", 64.0}}, StoreJson{{"kernel", "m4n16"}});
    store.bucket("k").entries.push_back(e);
    // Asking for a bucket creates it, so the key is written even with an empty entry list. It is
    // added after "k" but comes first in the text because keys are written in sorted order.
    store.bucket("a-first").entries.clear();
    // The comparison is byte for byte: two spaces per level, the members of an entry in this fixed
    // order, an empty list on one line and no newline after the last brace. A change to any of
    // these alters the text of files written from then on.
    const std::string expected =
        "{\n"
        "  \"a-first\": {\n"
        "    \"entries\": []\n"
        "  },\n"
        "  \"k\": {\n"
        "    \"entries\": [\n"
        "      {\n"
        "        \"updated_unix\": 7,\n"
        "        \"score\": 2.0,\n"
        "        \"params\": {\n"
        "          \"kernel\": \"m4n16\"\n"
        "        },\n"
        "        \"context\": {\n"
        "          \"a\": 64,\n"
        "          \"b\": 64.0\n"
        "        },\n"
        "        \"features\": [\n"
        "          {\n"
        "            \"key\": \"a\",\n"
        "            \"value\": 64.0\n"
        "          },\n"
        "          {\n"
        "            \"key\": \"b\",\n"
        "            \"value\": 64.0\n"
        "          }\n"
        "        ]\n"
        "      }\n"
        "    ]\n"
        "  }\n"
        "}";
    EXPECT_EQ(qn::util::serialize_store(store), expected);
    auto back = qn::util::parse_store_text(expected);
    ASSERT_EQ(back.status, StoreLoadStatus::Loaded);
    EXPECT_TRUE(back.store == store);
    const auto& ctx = back.store.find("k")->entries[0].context;
    // The kinds are checked directly, because comparing by value alone would not tell 64 from
    // 64.0. That difference matters: upsert treats the two as different contexts.
    EXPECT_TRUE(ctx["a"].is_number_unsigned());
    EXPECT_TRUE(ctx["b"].is_number_float());
}

TEST(AutoTuneStoreSave, CreatesDirectoryAndLeavesNoTemporaryFile) {
    TempDir dir;
    // Neither "sub" nor "deeper" exists yet, so save has to create both levels before it can
    // write.
    fs::path p = dir / "sub" / "deeper" / "kernels.json";
    AutoTuneStore store;
    store.bucket("k").entries.push_back(entry(1, 1.0, StoreJson{{"rows", 8}}));
    ASSERT_TRUE(store.save(p));
    EXPECT_TRUE(AutoTuneStore::load(p) == store);
    std::size_t files = 0;
    for (const auto& f : fs::directory_iterator(p.parent_path())) {
        (void)f;
        ++files;
    }
    // Exactly one file means that whatever save wrote on the way to the final name is gone again.
    EXPECT_EQ(files, 1u);
}

TEST(AutoTuneStoreSave, FailureKeepsTheTargetAndReportsAnError) {
    TempDir dir;
    fs::path blocker = dir / "file";
    write_file(blocker, "x");
    AutoTuneStore store;
    store.bucket("k");
    auto bad = store.save(blocker / "kernels.json");  // parent is a regular file
    EXPECT_FALSE(bad);

    // The rename fails when the target is a non-empty directory: the target
    // stays and no temporary file is left beside it.
    fs::path target = dir / "kernels.json";
    fs::create_directories(target / "inside");
    auto failed = store.save(target);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    std::size_t entries = 0;
    for (const auto& f : fs::directory_iterator(dir.path())) {
        (void)f;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // "file" and "kernels.json"
}

TEST(AutoTuneStoreSave, NonFiniteScoreIsLeftOutWithAWarning) {
    WarnCapture warnings;
    TempDir dir;
    fs::path p = dir / "kernels.json";
    AutoTuneStore store;
    // JSON has no form for NaN, so this entry cannot be written. It is left out alone: the save
    // still succeeds and the other entry of the bucket is kept.
    store.bucket("k").entries.push_back(entry(2, std::numeric_limits<double>::quiet_NaN(), StoreJson{{"rows", 8}}));
    store.bucket("k").entries.push_back(entry(1, 3.0, StoreJson{{"rows", 16}}));
    ASSERT_TRUE(store.save(p));
    auto back = AutoTuneStore::load_checked(p);
    ASSERT_EQ(back.status, StoreLoadStatus::Loaded);
    ASSERT_EQ(back.store.find("k")->entries.size(), 1u);
    EXPECT_EQ(back.store.find("k")->entries[0].score, 3.0);
    // The count covers the load as well, so the written file must read back without a further
    // warning.
    EXPECT_EQ(warnings.messages().size(), 1u);
}

// Writers in several processes and threads save whole different stores to
// one path while a reader loads it: every load must see one complete store.
TEST(AutoTuneStoreSave, ConcurrentSaversNeverLeaveAPartialFile) {
    TempDir dir;
    fs::path p = dir / "kernels.json";
    // Each writer's store has 40 buckets under names of its own, so a load that sees a different
    // number of buckets did not see one complete store.
    auto make_store = [](int writer) {
        AutoTuneStore s;
        for (int i = 0; i < 40; ++i)
            s.bucket("writer" + std::to_string(writer) + "." + std::to_string(i))
                .entries.push_back(entry(i, writer, StoreJson{{"rows", i}, {"writer", writer}}));
        return s;
    };
    // Saved before the first fork, so the reader finds a complete store from its first load and a
    // Missing status counts as a failure.
    ASSERT_TRUE(make_store(0).save(p));
    // Three processes with two threads each, saving 60 times, make 360 saves to the one path.
    constexpr int kProcesses = 3, kThreads = 2, kRounds = 60;
    std::vector<pid_t> children;
    for (int proc = 0; proc < kProcesses; ++proc) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The threads are started inside the child, after the fork, because fork carries over only
        // the calling thread. The child ends with _exit, so it neither deletes the shared
        // directory through the TempDir destructor nor continues with the parent's part of the
        // test.
        if (pid == 0) {
            std::vector<std::thread> threads;
            bool ok = true;
            std::mutex m;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    // Writers are numbered 1 to 6, for example 1 + 2 * 2 + 1 = 6 for the last
                    // thread of the last process; 0 is the store saved at the start.
                    AutoTuneStore s = make_store(1 + proc * kThreads + t);
                    for (int r = 0; r < kRounds; ++r)
                        if (!s.save(p)) {
                            std::lock_guard lock(m);
                            ok = false;
                        }
                });
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    int bad_loads = 0;
    for (int i = 0; i < 200; ++i) {
        auto out = AutoTuneStore::load_checked(p);
        // Bad loads are counted and checked after the children have been waited for, so that a
        // failure cannot leave writers running.
        if (out.status != StoreLoadStatus::Loaded || out.store.buckets.size() != 40) ++bad_loads;
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(bad_loads, 0);
    auto last = AutoTuneStore::load_checked(p);
    EXPECT_EQ(last.status, StoreLoadStatus::Loaded);
    // With all writers finished, any other name here would be a temporary file that a save left
    // behind.
    for (const auto& f : fs::directory_iterator(dir.path())) EXPECT_EQ(f.path().filename(), "kernels.json");
}

// A lower score is better. For an equal context upsert keeps one entry and reports whether the new
// one was taken; a different context adds a second entry. Timestamps 10 and 20 tell the old entry
// from the new one.
TEST(AutoTuneBucketUpsert, SameContextKeepsOrReplacesByScore) {
    struct Case {
        const char* name;
        double new_score;
        StoreJson new_context;
        bool stored;
        std::size_t size;
        double first_score;  // score of the entry for the original context
    };
    const Case cases[] = {
        {"equal score keeps", 2.0, StoreJson{{"rows", 64}}, false, 1, 2.0},
        {"higher score keeps", 3.0, StoreJson{{"rows", 64}}, false, 1, 2.0},
        {"lower score replaces", 1.0, StoreJson{{"rows", 64}}, true, 1, 1.0},
        {"float 64.0 is a new context", 1.0, StoreJson{{"rows", 64.0}}, true, 2, 2.0},
    };
    for (const Case& c : cases) {
        AutoTuneBucket b;
        ASSERT_TRUE(b.upsert(entry(10, 2.0, StoreJson{{"rows", 64}}, StoreJson{{"kernel", "old"}})));
        EXPECT_EQ(b.upsert(entry(20, c.new_score, c.new_context, StoreJson{{"kernel", "new"}})), c.stored) << c.name;
        ASSERT_EQ(b.entries.size(), c.size) << c.name;
        for (const auto& e : b.entries) {
            // This comparison tells 64 from 64.0, so in the last row it matches only the original
            // entry, with score 2.0 and timestamp 10.
            if (qn::util::store_json_equal(e.context, StoreJson{{"rows", 64}})) {
                EXPECT_EQ(e.score, c.first_score) << c.name;
                // Even when the new score loses, the kept entry takes over the newer timestamp:
                // scores 2.0 then 3.0 leave score 2.0 with time 20. The context therefore counts
                // as recently used when old entries are dropped.
                EXPECT_EQ(e.updated_unix, c.size == 1 ? 20u : 10u) << c.name;  // refreshed or replaced
            }
        }
        EXPECT_EQ(b.entries.front().updated_unix, 20u) << c.name;  // newest first
    }
}

// A bucket holds at most 32 entries. The first 32 have the times 100 to 131, so adding time 500
// pushes out time 100.
TEST(AutoTuneBucketUpsert, ThirtyThirdContextDropsTheOldest) {
    AutoTuneBucket b;
    for (int i = 0; i < 32; ++i) b.upsert(entry(100 + i, 1.0, StoreJson{{"rows", i}}));
    ASSERT_EQ(b.entries.size(), 32u);
    EXPECT_TRUE(b.upsert(entry(500, 1.0, StoreJson{{"rows", 99}})));
    ASSERT_EQ(b.entries.size(), 32u);
    EXPECT_EQ(b.entries.front().updated_unix, 500u);
    for (const auto& e : b.entries) EXPECT_NE(e.updated_unix, 100u);
    // An entry older than 32 others is the one dropped, even when new.
    EXPECT_TRUE(b.upsert(entry(1, 1.0, StoreJson{{"rows", 1000}})));
    // The entry is gone although upsert returned true, so that result does not prove that the
    // entry survived the limit.
    for (const auto& e : b.entries) EXPECT_NE(e.updated_unix, 1u);
}

TEST(AutoTuneFeatures, FlatteningAndDistance) {
    // Nested names and array positions are joined with dots, true becomes 1.0, and the string
    // gives no feature. The result is sorted by key and not in the order written here.
    StoreJson ctx = {{"rows", 64}, {"flags", {{"bias", true}}}, {"dims", {8, 16}}, {"name", "x"}};
    std::vector<Feature> want = {{"dims.0", 8.0}, {"dims.1", 16.0}, {"flags.bias", 1.0}, {"rows", 64.0}};
    EXPECT_EQ(qn::util::features_from_context(ctx), want);
    // A bare number has no path, so its feature gets the empty key.
    EXPECT_EQ(qn::util::features_from_context(StoreJson(5)), (std::vector<Feature>{{"", 5.0}}));

    StoreJson twelve = StoreJson::array();
    for (int i = 0; i < 12; ++i) twelve.push_back(i);
    auto f = qn::util::features_from_context(twelve);
    std::vector<std::string> keys;
    for (const auto& x : f) keys.push_back(x.key);
    // Keys sort as text, which puts "10" and "11" before "2".
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));

    struct Case {
        std::vector<Feature> a, b;
        double distance;
    };
    // The rows fit a sum over all keys. A key on both sides adds the difference divided by the
    // larger magnitude, but by no less than 1; a key on one side adds its own magnitude. The first
    // row is |2 - 4| / 4 + |-3| = 3.5 and the second is 0.2 / 1 = 0.2.
    const Case cases[] = {
        {{{"a", 2.0}}, {{"a", 4.0}, {"b", -3.0}}, 3.5},
        {{{"a", 0.2}}, {{"a", 0.4}}, 0.2},
        {{}, {}, 0.0},
        {{{"z", -2.0}}, {}, 2.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(qn::util::feature_distance(c.a, c.b), c.distance);
        // Swapping the sides must not change the distance, so lookups do not depend on which
        // context is the stored one.
        EXPECT_DOUBLE_EQ(qn::util::feature_distance(c.b, c.a), c.distance);
    }
}

// ---- kernel store records --------------------------------------------------------

namespace qt = qn::tensor;

TEST(KernelStore, BucketDim) {
    // The results fit rounding to the nearest multiple of a step that grows with the size: 8 up to
    // 60, 32 for 100 to 1000, and 64 for 2000 and 3000. A tie goes up, so 12 becomes 16. 300 is
    // 9.375 steps of 32 and becomes 288; 2000 is 31.25 steps of 64 and becomes 1984. Nothing falls
    // below 8, not even 0.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {1, 8},      {12, 16},    {60, 64},     {64, 64},     {65, 64},     {100, 96},
        {300, 288},  {1000, 992}, {1024, 1024}, {1025, 1024}, {1030, 1024}, {2000, 1984},
        {3000, 3008}, {0, 8},
    };
    for (auto [x, want] : cases) EXPECT_EQ(qt::bucket_dim(x), want) << x;
}

TEST(KernelStore, SanitizeKeyPart) {
    // The bar must be replaced because it separates the parts of an adapter key. A space becomes a
    // dash, a slash an underscore, and a dot stays. The two-byte UTF-8 letter in the last case
    // gives one underscore, not one for each byte.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"a|b_c", "a_b_c"}, {"x y", "x-y"}, {"Foo Bar/1.0", "Foo-Bar_1.0"}, {"\xc3\xa9t\xc3\xa9", "_t_"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(qt::sanitize_key_part(in), want) << in;
}

// The adapter part of the GPU keys is the same whatever the program's global
// C++ locale: ids stay four hex digits where a locale groups digits (which
// would give "1.0de" and keys that miss every stored record).
TEST(KernelStore, AdapterKeyIgnoresTheGlobalLocale) {
    qt::wgpu_dense::AdapterSummary a;
    a.name = "GPU \xc3\xa9";
    a.driver = "drv";
    a.driver_info = "1.2";
    a.vendor_id = 0x10de;
    a.device_id = 0x2204;
    const std::string classic = qt::wgpu_dense::adapter_key_prefix(a);
    EXPECT_TRUE(classic.starts_with("GPU-_|10de|2204|")) << classic;
    const std::optional<std::locale> grouping = qn::testlocale::grouping_locale();
    if (!grouping) GTEST_SKIP() << "no installed locale with digit grouping";
    // The global locale belongs to the whole process, so it is changed only around the one call
    // and put back before the comparison.
    const std::locale previous = std::locale::global(*grouping);
    const std::string under_locale = qt::wgpu_dense::adapter_key_prefix(a);
    std::locale::global(previous);
    EXPECT_EQ(under_locale, classic);
}

TEST(KernelStore, RecordsRoundTripAndRejectBadParams) {
    EXPECT_EQ(qt::StoredCpuKernel::from_json(StoreJson{{"kernel", "m4n16"}})->kernel, "m4n16");
    EXPECT_FALSE(qt::StoredCpuKernel::from_json(StoreJson{{"kernel", 3}}));
    EXPECT_FALSE(qt::StoredCpuKernel::from_json(StoreJson::object()));
    EXPECT_FALSE(qt::StoredTileConfig::from_json(StoreJson{{"tile_m", 1}, {"tile_n", 2}}));
    // 1 << 33 is 8589934592, beyond the 32-bit range. Such a value must be refused, not cut to
    // fit.
    EXPECT_FALSE(qt::StoredTileConfig::from_json(StoreJson{{"tile_m", 1}, {"tile_n", 2}, {"tile_k", 1ull << 33}}));
    auto tile = qt::StoredTileConfig{4, 8, 16};
    EXPECT_EQ(qt::StoredTileConfig::from_json(tile.to_json()), tile);
    qt::KernelTuneContext ctx{64, 96, 992, 64, 96, 992, 1, 3};
    EXPECT_EQ(qt::KernelTuneContext::from_json(ctx.to_json()), ctx);
    EXPECT_EQ(qt::StoredSoftmaxVariant::from_json(StoreJson{{"variant", "subgroup"}})->variant, "subgroup");
}

TEST(KernelStore, LookupRanksByDistanceThenScoreAndBestReadsNearest) {
    TempDir dir;
    fs::path p = dir / "kernels.json";
    qt::KernelTuneContext here{64, 64, 64, 64, 64, 64, 1, 3};
    qt::KernelTuneContext far = here;
    far.rows = 512;
    auto put = [&](const qt::KernelTuneContext& c, double score, StoreJson params) {
        AutoTuneStore s = AutoTuneStore::load(p);
        AutoTuneEntry e = entry(qn::util::unix_now_secs(), score, c.to_json(), std::move(params));
        // Appends directly instead of using upsert, which would keep only one entry if two
        // contexts were equal. The lookup below needs both scores to be in the file.
        s.bucket("key").entries.push_back(e);
        ASSERT_TRUE(s.save(p));
    };
    put(far, 0.1, StoreJson{{"kernel", "m8n12"}});
    qt::KernelTuneContext here2 = here;
    here2.revision = 1;  // same features as `here`, stored twice with different scores
    put(here, 0.9, StoreJson{{"kernel", "m8n12"}});
    put(here2, 0.5, StoreJson{{"kernel", "m4n16"}});
    auto got = qt::kernel_store::lookup_cpu_kernels(p, "key", here, 4);
    ASSERT_EQ(got.size(), 3u);
    // The two near entries are equally distant, so the lower score, 0.5, goes first. The far entry
    // comes last although its 0.1 is the best score of all: distance is compared before score.
    EXPECT_EQ(got[0].entry.score, 0.5);
    EXPECT_EQ(got[1].entry.score, 0.9);
    EXPECT_EQ(got[2].entry.score, 0.1);
    EXPECT_EQ(qt::kernel_store::lookup_cpu_kernels(p, "key", here, 1).size(), 1u);
    EXPECT_TRUE(qt::kernel_store::lookup_cpu_kernels(p, "other", here, 4).empty());
    EXPECT_EQ(qt::kernel_store::best_cpu_kernel(p, "key", here, std::nullopt), "m4n16");

    std::size_t ids[] = {0, 1};
    // The ids stand for kernels, not for positions in the lookup result: the first result has
    // score 0.5, yet id 0 gets 0.9, the score of m8n12. That kernel also has the far entry with
    // 0.1, so the nearer entry decides and not the lowest score.
    auto scored = qt::collect_cpu_kernel_candidates(ids, got);
    EXPECT_EQ(scored[0], (std::pair<double, std::size_t>{0.9, 0}));
    EXPECT_EQ(scored[1], (std::pair<double, std::size_t>{0.5, 1}));
}

// Only the nearest entry decides. Null params are a stored answer of "none" and beat the fallback,
// whereas params that cannot be decoded give the fallback. In neither case is the farther entry,
// with its valid m8n12, used instead.
TEST(KernelStore, BestValueOfNullOrUndecodableParams) {
    struct Case {
        const char* name;
        StoreJson params;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"null params give none", nullptr, std::nullopt},
        {"missing member gives fallback", StoreJson{{"other", "m4n16"}}, std::string("fb")},
        {"valid record", StoreJson{{"kernel", "m4n16"}}, std::string("m4n16")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path p = dir / "kernels.json";
        qt::KernelTuneContext ctx{64, 64, 64, 64, 64, 64, 1, 3};
        AutoTuneStore s;
        s.bucket("key").entries.push_back(entry(2, 1.0, ctx.to_json(), c.params));
        qt::KernelTuneContext other = ctx;
        other.rows = 4096;  // a later, farther entry with a valid record
        s.bucket("key").entries.push_back(entry(1, 1.0, other.to_json(), StoreJson{{"kernel", "m8n12"}}));
        ASSERT_TRUE(s.save(p));
        EXPECT_EQ(qt::kernel_store::best_cpu_kernel(p, "key", ctx, std::string("fb")), c.want) << c.name;
    }
    TempDir empty;
    // A store file that does not exist also gives the fallback.
    EXPECT_EQ(qt::kernel_store::best_cpu_kernel(empty / "none.json", "key", {}, std::string("fb")), "fb");
}

TEST(KernelStore, RecordOverAnInvalidFileWarnsAndReplacesIt) {
    WarnCapture warnings;
    TempDir dir;
    fs::path p = dir / "kernels.json";
    write_file(p, "{not json");
    qt::KernelTuneContext ctx{64, 64, 64, 64, 64, 64, 1, 3};
    auto r = qt::kernel_store::record_cpu_kernel(p, "key", ctx, 0.25, qt::StoredCpuKernel{"m4n16"});
    // The result has two levels: the outer one says whether recording worked at all, the inner one
    // whether this entry was taken into the bucket.
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    ASSERT_EQ(warnings.messages().size(), 1u);
    auto s = AutoTuneStore::load_checked(p);
    ASSERT_EQ(s.status, StoreLoadStatus::Loaded);
    ASSERT_EQ(s.store.buckets.size(), 1u);
    const auto& e = s.store.find("key")->entries.at(0);
    EXPECT_EQ(e.score, 0.25);
    EXPECT_EQ(e.params, (StoreJson{{"kernel", "m4n16"}}));
    EXPECT_EQ(e.features, qn::util::features_from_context(ctx.to_json()));

    // A second record of the same context with a worse score keeps the entry.
    auto again = qt::kernel_store::record_cpu_kernel(p, "key", ctx, 0.5, qt::StoredCpuKernel{"m8n12"});
    ASSERT_TRUE(again);
    // Recording worked, but 0.5 is worse than the stored 0.25, so the inner value is false and
    // m4n16 stays the best kernel.
    EXPECT_FALSE(*again);
    EXPECT_EQ(warnings.messages().size(), 1u);  // a valid store raises no warning
    EXPECT_EQ(qt::kernel_store::best_cpu_kernel(p, "key", ctx, std::nullopt), "m4n16");
}

// Records made at once by several processes, and by several threads of each,
// each read the store, add their entry and save: every entry must survive,
// none may be lost to a save of a store read before another record's save.
TEST(KernelStore, ConcurrentRecordsKeepEveryEntry) {
    TempDir dir;
    const fs::path p = dir / "kernels.json";
    constexpr int kProcesses = 3, kThreads = 2, kKeys = 10;
    const qt::KernelTuneContext ctx{64, 64, 64, 64, 64, 64, 1, 3};
    // Gives each of the six writers keys of its own, "w0.0" to "w5.9". The 60 records never
    // compete for a bucket, so a missing key can only mean a lost update.
    auto key = [](int writer, int i) { return "w" + std::to_string(writer) + "." + std::to_string(i); };
    std::vector<pid_t> children;
    for (int proc = 0; proc < kProcesses; ++proc) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Atomic because both threads of the child may clear it at the same time.
            std::atomic<bool> ok{true};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kKeys; ++i)
                        if (!qt::kernel_store::record_cpu_kernel(p, key(proc * kThreads + t, i), ctx, 1.0,
                                                                 qt::StoredCpuKernel{"m4n16"}))
                            ok = false;
                });
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto s = AutoTuneStore::load_checked(p);
    ASSERT_EQ(s.status, StoreLoadStatus::Loaded);
    std::vector<std::string> missing;
    for (int w = 0; w < kProcesses * kThreads; ++w)
        for (int i = 0; i < kKeys; ++i)
            if (!s.store.find(key(w, i))) missing.push_back(key(w, i));
    // The text after the check is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(missing.empty()) << missing.size() << " records lost, first " << missing.front();
    // Neither a temporary file nor a lock file may stay beside the store.
    for (const auto& f : fs::directory_iterator(dir.path())) EXPECT_EQ(f.path().filename(), "kernels.json");
}

TEST(KernelStore, StorePathFromEnvironment) {
    // Both variables belong to the process, so their values are kept and put back at the end. The
    // store variable takes precedence over HOME, and with neither set there is no path at all.
    auto prev_store = qn::util::env_get("QUENLITH_AUTOTUNE_STORE");
    auto prev_home = qn::util::env_get("HOME");
    qn::util::env_unset("QUENLITH_AUTOTUNE_STORE");
    qn::util::env_set("HOME", "/h");
    EXPECT_EQ(qt::kernel_store_path(), fs::path("/h/.quenlith/kernels.json"));
    qn::util::env_set("QUENLITH_AUTOTUNE_STORE", "/x/y.json");
    EXPECT_EQ(qt::kernel_store_path(), fs::path("/x/y.json"));
    qn::util::env_unset("QUENLITH_AUTOTUNE_STORE");
    qn::util::env_unset("HOME");
    EXPECT_EQ(qt::kernel_store_path(), std::nullopt);
    // Both variables are unset at this point, so one that was not set before needs no further
    // step.
    if (prev_home) qn::util::env_set("HOME", *prev_home);
    if (prev_store) qn::util::env_set("QUENLITH_AUTOTUNE_STORE", *prev_store);
}

namespace {

// Makes a FIFO or a character device node (the null or the full memory
// device's numbers) of the test's own; false where mknod is not allowed.
bool make_node(const fs::path& p, mode_t kind, unsigned minor) {
    // A FIFO has no device number, so the minor number is ignored here.
    if (kind == S_IFIFO) return ::mkfifo(p.c_str(), 0600) == 0;
    return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

mode_t node_kind(const fs::path& p) {
    struct stat st {};
    // lstat does not follow a link, so a node that had been swapped for a link would show as one.
    // A failed call gives 0, which equals none of the kinds the test asks for.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// Everything the store does with a FIFO or device in its place; the first
// difference from what is wanted, or an empty text. A regular file must never
// appear there, and nothing may be read from the node or written into it.
std::string use_node_as_store(const fs::path& dir, const fs::path& store, const fs::path& node, mode_t kind,
                              const char* kind_name) {
    // Differences are returned as text because this runs in a death-test child, whose failed
    // expectations would not reach the parent. The steps go from reading to writing, and the node
    // itself is examined last, after every call that might have damaged it.
    auto loaded = AutoTuneStore::load_checked(store);
    if (loaded.status != StoreLoadStatus::NotRegular)
        return std::string("load status ") + qn::util::store_load_status_name(loaded.status);
    if (loaded.detail != kind_name) return "load detail " + loaded.detail;
    if (!loaded.store.empty()) return "load gave entries";
    WarnCapture warnings;
    qt::KernelTuneContext ctx{64, 64, 64, 64, 64, 64, 1, 3};
    auto recorded = qt::kernel_store::record_cpu_kernel(store, "key", ctx, 0.25, qt::StoredCpuKernel{"m4n16"});
    if (recorded) return "record succeeded";
    const std::vector<std::string> want = {
        "autotune store is not a regular file and is left as it is; kernel choices stay in memory for this process"};
    // Compares the complete list, so a second warning fails as much as a missing or reworded one.
    if (warnings.messages() != want) return "record warnings differ";
    if (!qt::kernel_store::lookup_cpu_kernels(store, "key", ctx, 4).empty()) return "lookup found an entry";
    AutoTuneStore one;
    one.bucket("k").upsert(entry(1, 1.0, StoreJson{{"rows", 8}}));
    auto saved = one.save(store);
    if (saved) return "save succeeded";
    // The message has to name the kind of node as well, for example "not a regular file (FIFO)".
    if (saved.error().message.find(std::string("not a regular file (") + kind_name + ")") == std::string::npos)
        return "save error " + saved.error().message;
    if (node_kind(node) != kind) return "the node was replaced";
    for (const auto& e : fs::directory_iterator(dir)) {
        const fs::path name = e.path().filename();
        // Without a link the two names are the same. Any third name is something that record or
        // save left behind.
        if (name != node.filename() && name != store.filename()) return "left " + name.string();
    }
    return "";
}

}  // namespace

// A FIFO or device in the store's place (also behind a symbolic link) is
// neither read nor written: loading gives an empty store with its own status,
// recording warns and fails, saving fails, and the node stays. Each case runs
// in a child process that an alarm ends and whose memory is bounded, so that
// a read that blocks on the FIFO or never ends on the full device fails the
// test instead of stopping it.
TEST(KernelStoreDeathTest, ANodeInTheStoresPlaceIsNeitherReadNorReplaced) {
    // In this style the child starts the test program afresh and runs this test again up to its
    // own EXPECT_EXIT. It therefore creates its own directory and node, with a different process
    // id in the name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        mode_t kind;
        unsigned minor;
        const char* kind_name;
    } cases[] = {
        {"fifo", S_IFIFO, 0, "FIFO"},
        {"null device", S_IFCHR, 3, "character device"},
        {"full device", S_IFCHR, 7, "character device"},
    };
    for (const auto& c : cases) {
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (through_link ? " through a link" : ""));
            TempDir dir;
            const fs::path node = dir / "node";
            // Making a device node usually needs privileges that making a FIFO does not. The FIFO
            // row stands first, so both of its cases have run before a refusal ends the test here.
            if (!make_node(node, c.kind, c.minor)) GTEST_SKIP() << "mknod not allowed here";
            fs::path store = node;
            if (through_link) {
                store = dir / "kernels.json";
                // The relative target is resolved from the link's own directory, so it leads to
                // the node beside it.
                fs::create_symlink("node", store);
            }
            const auto in_child = [&] {
                // The braces give the shift the type rlim_t; 2 << 30 is 2147483648, which does not
                // fit a 32-bit int.
                qn::testfs::bound_child_process(20, rlim_t{2} << 30);
                const std::string failure = use_node_as_store(dir.path(), store, node, c.kind, c.kind_name);
                std::fprintf(stderr, "%s", failure.c_str());
                std::error_code ec;
                fs::remove_all(dir.path(), ec);  // the child's own directory (threadsafe style re-runs the test)
                std::_Exit(failure.empty() ? 0 : 1);
            };
            // The empty pattern matches any output, so the exit code alone decides, and the text
            // the child printed explains a failure.
            EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
        }
    }
}

// A store file larger than the memory the process may take (here a sparse
// file of 3 GiB under a 2 GiB address space) reads as an unreadable store: a
// lookup finds nothing and a record replaces the file with a warning, as for
// any store that cannot be used, instead of failing for lack of memory.
TEST(KernelStoreDeathTest, AStoreLargerThanMemoryIsUnreadable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs an address-space cap, which the sanitizers' shadow memory does not allow";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const fs::path p = dir / "kernels.json";
    write_file(p, "");
    // Extending the file sets its length to 3221225472 bytes without writing data, which is more
    // than the 2147483648 bytes the child may map.
    fs::resize_file(p, std::uintmax_t{3} << 30);
    const qt::KernelTuneContext ctx{64, 64, 64, 64, 64, 64, 1, 3};
    const auto in_child = [&] {
        qn::testfs::bound_child_process(20, rlim_t{2} << 30);
        std::string failure;
        // An allocation failure that escapes from the store is turned into text here, so the child
        // reports it instead of being terminated.
        try {
            const auto loaded = AutoTuneStore::load_checked(p);
            if (loaded.status != StoreLoadStatus::Unreadable) failure += "status not unreadable; ";
            if (!qt::kernel_store::lookup_cpu_kernels(p, "key", ctx, 4).empty()) failure += "lookup found entries; ";
            // Installed after the load and the lookup, so the single expected warning has to come
            // from the record or the read that follows it.
            WarnCapture warnings;
            const auto recorded = qt::kernel_store::record_cpu_kernel(p, "key", ctx, 1.0, qt::StoredCpuKernel{"m4n16"});
            if (!recorded || !*recorded) failure += "record failed; ";
            if (warnings.messages().size() != 1) failure += "no single warning; ";
            // Reads the path again after the record, which shows that the oversized file was
            // replaced by a store that can be loaded.
            if (qt::kernel_store::best_cpu_kernel(p, "key", ctx, std::nullopt) != "m4n16") failure += "record lost; ";
        } catch (const std::exception& e) {
            failure += std::string("threw ") + e.what();
        }
        std::fprintf(stderr, "%s", failure.c_str());
        std::error_code ec;
        fs::remove_all(dir.path(), ec);  // the child's own directory (threadsafe style re-runs the test)
        std::_Exit(failure.empty() ? 0 : 1);
    };
    // Here the pattern requires that nothing at all was printed to standard error, besides the
    // exit code of 0.
    EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "^$");
}
