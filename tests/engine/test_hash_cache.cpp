/*
 * Checks LocalHashCache, an SQLite table that keeps each file's hash with the size and
 * modification time it was hashed at, and answers only while both still match. A second connection
 * to the same database reads what the cache stored, and plants rows and a trigger to provoke odd
 * cases. There are three ways to an answer: get_hash asks the database, load_all returns a map,
 * and cached_hash looks in rows held since load_rows. The tests hold the last two to what get_hash
 * says. The final test covers modified_ns, which turns a file's time into the number that is
 * stored.
 */
#include "updater/hash_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

using test::TempDir;

// A second connection, as another process would open the file.
class Observer {
public:
    explicit Observer(const std::filesystem::path& file)
    {
        // SQLITE_OPEN_CREATE is left out, so a missing file is a failure here and not a new, empty
        // database. The cache must have created the file first.
        if (sqlite3_open_v2(file.c_str(), &m_database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "observer cannot open " << file;
    }
    // Even a failed open usually hands back a handle that must be released; for a null one
    // sqlite3_close_v2 does nothing.
    ~Observer() { sqlite3_close_v2(m_database); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Every row, its columns joined by '|'.
    std::vector<std::string> rows(const std::string& sql)
    {
        std::vector<std::string> rows;
        // A lambda without captures converts to the plain function pointer sqlite3_exec takes, so
        // the vector reaches it through the void pointer. Returning 0 lets the query go on; any
        // other value would abort it.
        auto collect = [](void* target, int count, char** values, char**) {
            std::string row;
            for (int i = 0; i < count; ++i)
                row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::string>*>(target)->push_back(row);
            return 0;
        };
        char* message = nullptr;
        if (sqlite3_exec(m_database, sql.c_str(), collect, &rows, &message) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << message;
        // The message stays null when the statement succeeds, and sqlite3_free accepts null.
        sqlite3_free(message);
        return rows;
    }

private:
    sqlite3* m_database = nullptr;
};

LocalHashCache open_cache(const std::filesystem::path& file)
{
    // Throws where the tests would assert: a fatal gtest assertion needs a function that returns
    // void. The exception fails the test that called.
    auto cache = LocalHashCache::open(file);
    if (!cache)
        throw std::runtime_error(cache.error().chain());
    return std::move(*cache);
}

void set_modified(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds)
{
    // The first entry is the access time, the second the modification time; utimensat takes both
    // in that order.
    struct timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t file_modified_ns(const std::filesystem::path& path)
{
    // The time is read back from the file system, not computed from what was set, so it is the
    // value a lookup would really compare.
    auto metadata = platform::file_metadata(path);
    if (!metadata)
        throw std::runtime_error(metadata.error().chain());
    return modified_ns(*metadata);
}

// Sixty-four hexadecimal digits in lower case, the form of a BLAKE3 digest in text, so these pass
// wherever a real digest is required.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

TEST(LocalHashCache, OpenCreatesFoldersAndExactlyTheTable)
{
    TempDir folder;
    auto file = folder / "nested/deeper/.quorl_cache.sqlite";
    {
        // The block closes the cache before the observer looks, so the row checked at the end has
        // to come from the file.
        LocalHashCache cache = open_cache(file);
        ASSERT_TRUE(cache.upsert_hash("system_en/l2.exe", 10, 20, hash_a));
    }
    Observer observer(file);
    // SQLite keeps the column list as it was written, indentation included, so a mere change of
    // layout in the cache's statement fails this comparison. Indexes are left out because the TEXT
    // primary key brings an automatic one.
    EXPECT_EQ(observer.rows("SELECT type, name, sql FROM sqlite_master WHERE type != 'index'"),
              std::vector<std::string> { "table|local_hashes|CREATE TABLE local_hashes (\n"
                                         "                path TEXT PRIMARY KEY NOT NULL,\n"
                                         "                size INTEGER NOT NULL,\n"
                                         "                mtime_ns INTEGER NOT NULL,\n"
                                         "                hash TEXT NOT NULL\n"
                                         "            )" });

    // A later run of the same launcher reopens the file and keeps its rows.
    LocalHashCache reopened = open_cache(file);
    auto hash = reopened.get_hash("system_en/l2.exe", 10, 20);
    ASSERT_TRUE(hash) << hash.error().chain();
    EXPECT_EQ(*hash, hash_a);
}

TEST(LocalHashCache, OpenFailures)
{
    TempDir folder;
    test::write_file(folder / "blocker", "a file where a folder should be");
    std::filesystem::create_directory(folder / "folder.sqlite");

    struct Case {
        std::filesystem::path file;
        std::string message;
        std::string cause; // empty: the error stands alone
        const char* reason;
    };
    // The numbers in the causes come from two sources: 20 is the system's ENOTDIR, 14 is SQLite's
    // SQLITE_CANTOPEN.
    const Case cases[] = {
        { folder / "blocker/.quorl_cache.sqlite", "failed to create cache dir " + (folder / "blocker").string(),
          "Not a directory (os error 20)", "the parent cannot be created" },
        { folder / "folder.sqlite", "failed to open local cache " + (folder / "folder.sqlite").string(),
          "unable to open database file (code 14)", "SQLite cannot open a folder" },
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.reason);
        auto cache = LocalHashCache::open(entry.file);
        ASSERT_FALSE(cache);
        EXPECT_EQ(cache.error().message(), entry.message);
        ASSERT_NE(cache.error().cause(), nullptr);
        EXPECT_EQ(cache.error().cause()->message(), entry.cause);
    }
}

TEST(LocalHashCache, FileThatIsNotADatabaseFailsAndIsLeftAlone)
{
    TempDir folder;
    auto file = folder / ".quorl_cache.sqlite";
    std::string content = test::random_bytes(4096, 3);
    test::write_file(file, content);

    // SQLite reads a file's header only when a statement first needs it, so random bytes are
    // refused there and not by the opening call. Code 26 is SQLITE_NOTADB.
    auto cache = LocalHashCache::open(file);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message(), "file is not a database (code 26)");
    EXPECT_EQ(cache.error().cause(), nullptr);
    EXPECT_EQ(test::read_file(file), content);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
        << "no journal or replacement file left beside it";
}

TEST(LocalHashCache, TrustsSizeAndTimeOfARealFile)
{
    TempDir folder;
    LocalHashCache cache = open_cache(folder / ".quorl_cache.sqlite");
    auto data = folder / "system_en/data.bin";
    test::write_file(data, "original content");
    set_modified(data, 1'700'000'000, 123'456'700);
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(data));
    std::int64_t hashed_at = file_modified_ns(data);
    auto original = hash_file(data);
    ASSERT_TRUE(original);
    ASSERT_TRUE(cache.upsert_hash("system_en/data.bin", size, hashed_at, *original));

    // Same size, time put back: the cache vouches for the old content.
    test::write_file(data, "altered content!");
    // Both texts are 16 bytes long, so once the time is restored nothing the cache compares has
    // changed, although the bytes have.
    set_modified(data, 1'700'000'000, 123'456'700);
    ASSERT_EQ(file_modified_ns(data), hashed_at);
    auto hit = cache.get_hash("system_en/data.bin", size, file_modified_ns(data));
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *original);

    // Touched: a miss; hashing again records the new time.
    test::write_file(data, "original content");
    set_modified(data, 1'700'000'001, 0);
    std::int64_t touched_at = file_modified_ns(data);
    auto miss = cache.get_hash("system_en/data.bin", size, touched_at);
    // A miss is a successful result holding nullopt; an error would mean that the query itself
    // failed.
    ASSERT_TRUE(miss);
    EXPECT_EQ(*miss, std::nullopt);
    auto rehashed = hash_file(data);
    ASSERT_TRUE(rehashed);
    EXPECT_EQ(*rehashed, *original);
    ASSERT_TRUE(cache.upsert_hash("system_en/data.bin", size, touched_at, *rehashed));

    Observer observer(folder / ".quorl_cache.sqlite");
    // The path is the primary key, so the new time has replaced the old one and a single row
    // remains.
    EXPECT_EQ(observer.rows("SELECT path, size, mtime_ns, hash FROM local_hashes"),
              std::vector<std::string> { fmt::format("system_en/data.bin|{}|{}|{}", size, touched_at, *original) });
}

TEST(LocalHashCache, SecondUpsertReplacesTheRowAndIsVisibleAtOnce)
{
    TempDir folder;
    auto file = folder / ".quorl_cache.sqlite";
    LocalHashCache cache = open_cache(file);
    // Opened before the writes and kept open: each upsert must be committed by the time it
    // returns, or this connection would still see the earlier state.
    Observer observer(file);

    ASSERT_TRUE(cache.upsert_hash("maps/a.unr", 100, 1000, hash_a));
    EXPECT_EQ(observer.rows("SELECT * FROM local_hashes"),
              std::vector<std::string> { "maps/a.unr|100|1000|" + hash_a });
    ASSERT_TRUE(cache.upsert_hash("maps/a.unr", 200, 2000, hash_b));
    EXPECT_EQ(observer.rows("SELECT * FROM local_hashes"),
              std::vector<std::string> { "maps/a.unr|200|2000|" + hash_b });
}

TEST(LocalHashCache, FailedStatementsReportSqliteAndKeepTheEarlierRow)
{
    TempDir folder;
    auto file = folder / ".quorl_cache.sqlite";
    LocalHashCache cache = open_cache(file);
    ASSERT_TRUE(cache.upsert_hash("a", 1, 1, hash_a));
    Observer observer(file);

    // Aborts after the row was changed: the statement must be rolled back.
    observer.rows("CREATE TRIGGER refuse AFTER UPDATE ON local_hashes WHEN NEW.hash = 'refused'"
                  " BEGIN SELECT RAISE(ABORT, 'update refused'); END");
    // The trigger fires once the row already holds size 2 and time 2, and ABORT takes that change
    // back, leaving a|1|1. The code is SQLite's extended one, SQLITE_CONSTRAINT_TRIGGER: 19 + 7 *
    // 256 = 1811.
    auto refused = cache.upsert_hash("a", 2, 2, "refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "update refused (code 1811)");
    EXPECT_EQ(observer.rows("SELECT * FROM local_hashes"), std::vector<std::string> { "a|1|1|" + hash_a });

    // The schema changes under the open cache. Both lookups must report that as an error, since an
    // empty answer would look like an ordinary miss.
    observer.rows("DROP TABLE local_hashes");
    auto lookup = cache.get_hash("a", 1, 1);
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message(), "no such table: local_hashes (code 1)");
    auto all = cache.load_all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "no such table: local_hashes (code 1)");
}

TEST(LocalHashCache, LoadAllAnswersExactlyLikeGetHash)
{
    TempDir folder;
    auto file = folder / ".quorl_cache.sqlite";
    LocalHashCache cache = open_cache(file);
    ASSERT_TRUE(cache.upsert_hash("system_en/l2.exe", 4096, 1'700'000'000'000'000'000, hash_a));
    ASSERT_TRUE(cache.upsert_hash("textures/caf\xc3\xa9.utx", 0, -5, hash_b));
    // The length is given because a view made from the literal alone would end at the NUL, after
    // three characters.
    ASSERT_TRUE(cache.upsert_hash(std::string_view("nul\0inside", 10), 7, 7, hash_a));
    ASSERT_TRUE(cache.upsert_hash(std::string_view(), 3, 3, hash_b)) << "an empty view is text, not NULL";
    {
        // Rows only another writer could leave: a blob path and sizes that are not integers.
        Observer observer(file);
        // Column types in SQLite are only a preference. A blob stays a blob in a TEXT column, and
        // 5.5, 1e30 and 'x' stay as they are in an INTEGER column because they have no exact
        // integer form.
        observer.rows("INSERT INTO local_hashes VALUES (CAST('blob.dat' AS BLOB), 1, 1, 'h1'),"
                      " ('real.dat', 5.5, 1, 'h2'), ('huge.dat', 1e30, 1, 'h3'), ('text.dat', 1, 'x', 'h4')");
    }
    auto all = cache.load_all();
    ASSERT_TRUE(all) << all.error().chain();

    struct Query {
        std::string path;
        std::int64_t size;
        std::int64_t mtime_ns;
        bool hit;
        const char* reason;
    };
    // For the planted rows the queries ask for the integers SQLite's own conversion would yield: 5
    // from 5.5, INT64_MAX from 1e30 and 0 from 'x'. A reader that converts without checking the
    // stored type would report hits here.
    const Query queries[] = {
        { "system_en/l2.exe", 4096, 1'700'000'000'000'000'000, true, "all three equal" },
        { "system_en/l2.exe", 4096, 1'700'000'000'000'000'100, false, "other time" },
        { "system_en/l2.exe", 4095, 1'700'000'000'000'000'000, false, "other size" },
        { "System_en/L2.exe", 4096, 1'700'000'000'000'000'000, false, "other letter case" },
        { "system_en/l2.ex", 4096, 1'700'000'000'000'000'000, false, "a prefix of the path" },
        { "system_en\\l2.exe", 4096, 1'700'000'000'000'000'000, false, "other separator" },
        { "textures/caf\xc3\xa9.utx", 0, -5, true, "UTF-8 path, empty file, negative time" },
        { "textures/cafe\xcc\x81.utx", 0, -5, false, "the same name decomposed" },
        { std::string("nul\0inside", 10), 7, 7, true, "embedded NUL kept" },
        { "nul", 7, 7, false, "NUL does not end the path" },
        { "", 3, 3, true, "empty path" },
        { "blob.dat", 1, 1, false, "blob path never equals text" },
        { "real.dat", 5, 1, false, "5.5 is not 5" },
        { "huge.dat", INT64_MAX, 1, false, "out-of-range real" },
        { "text.dat", 1, 0, false, "text time is not 0" },
        { "absent", 1, 1, false, "no row" },
    };
    for (const Query& query : queries) {
        SCOPED_TRACE(query.reason);
        auto expected = cache.get_hash(query.path, query.size, query.mtime_ns);
        ASSERT_TRUE(expected) << expected.error().chain();
        // get_hash is itself checked against the table of queries first, so the two ways cannot
        // agree on a wrong answer unnoticed.
        EXPECT_EQ(expected->has_value(), query.hit);

        std::optional<std::string> answer;
        // The map is keyed by path alone, so whoever uses it has to compare size and time, as
        // get_hash does in its query.
        if (auto row = all->find(query.path);
            row != all->end() && row->second.size == query.size && row->second.mtime_ns == query.mtime_ns)
            answer = row->second.hash;
        EXPECT_EQ(answer, *expected);
    }
}

// The rows held for the scan vouch for a file exactly when get_hash would,
// also once upserts have moved rows on, grown the table or replaced a row.
TEST(LocalHashCache, HeldRowsVouchOnlyForTheSizeAndTimeHashed)
{
    TempDir folder;
    auto file = folder / ".quorl_cache.sqlite";
    LocalHashCache cache = open_cache(file);
    ASSERT_TRUE(cache.upsert_hash("maps/a.unr", 100, 1000, hash_a));
    ASSERT_TRUE(cache.upsert_hash("textures/upper.utx", 5, 5, std::string(64, 'A')));
    {
        Observer observer(file);
        // The two rows fail for different reasons: 'h1' is too short for a digest, while the blob
        // row has a valid digest and is ruled out by the type of its path alone.
        observer.rows("INSERT INTO local_hashes VALUES ('short.dat', 1, 1, 'h1'),"
                      " (CAST('blob.dat' AS BLOB), 1, 1, '" + hash_a + "')");
    }
    // Rows are loaded just this once, after the planted ones are in place. Every upsert that
    // follows must therefore reach the held rows as well as the database, or cached_hash would
    // fall behind get_hash.
    ASSERT_TRUE(cache.load_rows(1));
    // More rows than the table was made for, and a row hashed again after a change.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(cache.upsert_hash(fmt::format("maps/m{}.unr", i), i, i, i % 2 ? hash_a : hash_b));
    // Passed as a digest and not as text; the comparison below holds only if the stored text and
    // the held digest stand for the same hash.
    ASSERT_TRUE(cache.upsert_hash("maps/a.unr", 100, 2000, *digest_from_text(hash_b)));

    struct Query {
        std::string path;
        std::int64_t size;
        std::int64_t mtime_ns;
        const char* reason;
    };
    // Even numbers were stored with hash_b and odd ones with hash_a, so m0 and m2999 differ and a
    // lookup that lands on the wrong one of them shows.
    const Query queries[] = {
        { "maps/a.unr", 100, 2000, "the time of the last upsert" },
        { "maps/a.unr", 100, 1000, "the time hashed before: the file changed since" },
        { "maps/a.unr", 101, 2000, "other size" },
        { "Maps/A.unr", 100, 2000, "other letter case" },
        { "maps/a.un", 100, 2000, "a prefix of the path" },
        { "maps/m0.unr", 0, 0, "the first of many" },
        { "maps/m2999.unr", 2999, 2999, "the last of many" },
        { "maps/m2999.unr", 2999, 2998, "the last of many, other time" },
        { "textures/upper.utx", 5, 5, "upper-case digits are no digest of this system" },
        { "short.dat", 1, 1, "not a digest" },
        { "blob.dat", 1, 1, "blob path never equals text" },
        { "absent", 1, 1, "no row" },
    };
    for (const Query& query : queries) {
        SCOPED_TRACE(query.reason);
        auto expected = cache.get_hash(query.path, query.size, query.mtime_ns);
        ASSERT_TRUE(expected) << expected.error().chain();
        const Digest* held = cache.cached_hash(query.path, query.size, query.mtime_ns);
        std::optional<std::string> answer;
        if (held)
            answer = to_hex(*held);
        // get_hash returns the stored text whatever its form, 'h1' or 64 capital letters included,
        // whereas the held rows answer only with digests. This is the one place where the two may
        // differ.
        if (expected->has_value() && !is_digest_text(**expected))
            EXPECT_EQ(held, nullptr); // a text no entry's digest can equal vouches for nothing
        else
            EXPECT_EQ(answer, *expected);
    }
}

TEST(ModifiedNs, CountsNanosecondsSince1970AndZeroBefore)
{
    struct Case {
        std::int64_t seconds;
        long nanoseconds;
        std::int64_t expected;
        const char* reason;
    };
    // The first case is 1'600'000'000 * 10^9 + 123'456'789. In the third, the nanoseconds count
    // forward from second -1, so the plain sum would be -500'000'000; times before 1970 are
    // expected as 0 instead.
    const Case cases[] = {
        { 1'600'000'000, 123'456'789, 1'600'000'000'123'456'789, "seconds and nanoseconds" },
        { 0, 0, 0, "the epoch itself" },
        { -1, 500'000'000, 0, "half a second before 1970" },
        { -11'644'473'600, 0, 0, "1601-01-01, the Windows epoch" },
    };
    TempDir folder;
    auto file = folder / "dated";
    test::write_file(file, "x");
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.reason);
        set_modified(file, entry.seconds, entry.nanoseconds);
        // The time passes through the file system and platform::file_metadata on its way, so the
        // whole path from a file to the stored number is tested, not the arithmetic alone.
        EXPECT_EQ(file_modified_ns(file), entry.expected);
    }
}

} // namespace
} // namespace quorl
