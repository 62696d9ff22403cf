/*
 * Publishes small generated game clients with run_versioner and reads back what lies in the
 * publish folder: manifests, objects, index, signatures, database and patches. The fixtures build
 * on each other, from a signing seed in the environment to a client with its output folders, and
 * from there to earlier releases or key statements. A successful run empties its publish folder
 * first, so tests of refusals plant a file there and look for it afterwards. Where a release is
 * made from earlier ones, the measure is a second release of the same client made without them.
 * Seeds travel through process-wide environment variables, so a test that changes one has to put
 * it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <regex>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorl/platform.hpp"
#include "quorl/check.hpp"
#include "core/hash.hpp"
#include "core/utc_time.hpp"
#include "updater/hash_cache.hpp"
#include "format/index.hpp"
#include "format/key_signatures.hpp"
#include "format/key_statement.hpp"
#include "format/manifest.hpp"
#include "format/object_codec.hpp"
#include "format/patch_codec.hpp"
#include "format/patch_list.hpp"
#include "core/text.hpp"
#include "format/signature.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/publisher.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The release seed of these tests, 64 hex digits for 32 bytes. Expected public keys and signatures
// are computed from it where they are needed, so no test holds a second constant that has to agree
// with it.
constexpr const char* seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Every test starts with the seed set and leaves the environment as it found it.
class SeedEnvironment : public ::testing::Test {
protected:
    // The final 1 makes setenv overwrite a value that is already there, so a seed set on the
    // machine running the tests cannot reach a run.
    void SetUp() override { ::setenv(signing_seed_variable, seed_hex, 1); }
    // Removes the variable whatever the test left in it. Some tests set another seed or have unset
    // it themselves; unsetting an absent name is not an error.
    void TearDown() override { ::unsetenv(signing_seed_variable); }

    // Computed from the seed instead of written out. The dereference without a check relies on
    // seed_hex being a full 32-byte hex value.
    static std::string expected_public_key() { return to_hex(public_key_of_seed(*parse_hex_32(seed_hex))); }
};

// Parses a manifest for a test that wants its entries. A parse error is recorded as a test failure
// with its whole chain, and the caller goes on with an empty list, because a function that returns
// a value cannot use ASSERT_TRUE.
std::vector<ManifestEntry> read_manifest(const std::filesystem::path& file)
{
    auto entries = parse_jsonl_manifest(read_file(file));
    if (!entries)
        ADD_FAILURE() << entries.error().chain();
    return entries.value_or(std::vector<ManifestEntry> {});
}

// Lists regular files as paths relative to the folder. Folders are not listed, not even empty
// ones, which is why the tests look at versionado/.staging separately.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(std::filesystem::relative(entry.path(), folder));
    // Directory iteration has no defined order, so the list is sorted before it is compared with
    // another one.
    std::ranges::sort(files);
    return files;
}

// What the index says of the time of the run: its stamp, the release number
// made of it and its expiry.
const std::regex run_time_fields("\"(build_id|release|expires)\": [^,\n]+");

// Where a list is served by its content: beside the objects, named by its BLAKE3.
std::string content_name(const std::string& bytes)
{
    // A hash that begins with ab12 gives versionado/ab/ab12….txt: the first two hex digits name
    // the folder, and the file name repeats the full hash.
    const auto hash = test::blake3_hex(bytes);
    return "versionado/" + hash.substr(0, 2) + "/" + hash + ".txt";
}

// Unpacks an object into the scratch file and returns the content, recording a failure if decoding
// reports an error. Calls that share a scratch path overwrite each other's result, so the returned
// string is what a caller keeps.
std::string decode(const std::filesystem::path& object, const std::filesystem::path& scratch)
{
    // The ull suffix is needed: shifting a plain int by 32 would be undefined. The value,
    // 4,294,967,296, is far above the size of the contents published here.
    auto outcome = decode_object_file(object, scratch, 1ull << 32);
    if (!outcome)
        ADD_FAILURE() << outcome.error().chain();
    return read_file(scratch);
}

// The rule works on the path alone, so no file has to exist. Several rows come in pairs that
// differ in one feature, such as Maps/x.old against Maps/x.older, or readme.txt against
// QuorlLauncher.exe, to show where a rule ends.
TEST(SelectionRules, Table)
{
    struct Case {
        const char* path;
        bool published;
        const char* reason;
    };
    // Two questions decide a row: whether the path is a launcher at the top or lies below a
    // versioned folder, and whether a part of it marks it as local state, a backup or a download
    // folder. Maps/codex_backup/a.unr passes the first and fails the second.
    const Case cases[] = {
        { "system_en/l2.exe", true, "the game itself" },
        { "system_en/option.ini", false, "player settings" },
        { "SYSTEM_EN/L2.LOG", false, "local state compares in lower case" },
        { "SysTextures/Crest.utx", false, "clan crests are downloaded by the game" },
        { "system_en/l2compiledshader.bin", false, "shader cache" },
        { "Textures/a.utx.bak", false, "backup suffix" },
        { "Textures/a.BAK.utx", false, "backup marker anywhere" },
        { "Maps/old_backup_1.unr", false, "backup_ in the name" },
        { "Maps/a.bad_1", false, ".bad_ left by a failed update" },
        { "Maps/codex_backup/a.unr", false, "codex_backup folder" },
        { "Maps/x.old", false, "ends with .old" },
        { "Maps/x.OLD", false, ".old in any case" },
        { "Maps/x.older", true, ".older is not .old" },
        { "Maps/.quorl_tmp/t.bin", false, "a download folder inside the client" },
        { ".quorl_tmp/t.bin", false, "the top-level download folder is not versioned" },
        { "readme.txt", false, "top-level files other than the launchers" },
        { "QuorlLauncher.exe", true, "the launcher" },
        { "launcher-secundario.EXE", true, "the secondary launcher in any case" },
        { "system_en/QuorlLauncher.exe", true, "a launcher name below a versioned folder" },
        { "Logs/launcher.log", false, "not a versioned folder" },
        { "music/theme.ogg", true, "versioned folder in lower case" },
        { "MAPS/a.unr", true, "versioned folders compare in lower case" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(is_published_path(c.path), c.published) << c.path;
    }
}

// The scan returns two lists: the regular files to publish, and the entries left out although
// their names would have been taken. The second half of the test makes the same scan fail on a
// name it cannot express as UTF-8.
TEST(ScanClientFiles, WalksOnlyVersionedFoldersAndTakesNoLinks)
{
    TempDir client;
    write_file(client / "QuorlLauncher.exe", "l");
    write_file(client / "readme.txt", "r");
    write_file(client / "Maps/b.unr", "b");
    write_file(client / "Maps/sub/a.unr", "a");
    write_file(client / "Maps/x.old", "o");
    write_file(client / "system_en/option.ini", "o");
    // A name that is not UTF-8 fails a scan that reaches it, so these prove
    // that neither folder is entered.
    write_file(client / "Logs" / "\xff.log", "log");
    // The byte 0xFE never occurs in UTF-8. The folder also holds a Maps folder of its own, so a
    // scan that looked for versioned folder names at a deeper level would run into it.
    write_file(client / "\xfe" / "Maps" / "a.unr", "x");
    TempDir outside;
    write_file(outside / "secret.unr", "s");
    std::filesystem::create_symlink(outside / "secret.unr", client / "Maps/link.unr");
    // The link carries the name of a versioned folder. The scan reports the link itself as the
    // single entry Textures and does not list secret.unr behind it.
    std::filesystem::create_directory_symlink(outside.path(), client / "Textures");
    // Its name ends in .bak, which the rules skip for a regular file too, so this link must stay
    // out of both lists.
    std::filesystem::create_symlink(outside / "secret.unr", client / "Maps/sub/a.unr.bak");
    std::filesystem::create_symlink(outside / "secret.unr", client / "system_en/linked.ini");
    std::filesystem::create_directory_symlink(outside.path(), client / "Logs/linked");
    std::filesystem::create_symlink(outside / "secret.unr", client / "readme_link.txt");
    // A named pipe has a publishable name but no content to read, and opening one for reading
    // waits for a writer. It has to be recognised by its type, and is reported as Kind::other.
    ASSERT_EQ(::mkfifo((client / "Maps/pipe.unr").c_str(), 0600), 0);

    auto files = scan_client_files(client.path());
    ASSERT_TRUE(files) << files.error().chain();
    // The comparison includes the order. Both this list and the one of entries left out are in
    // byte order, where Maps comes before QuorlLauncher.exe and the lower-case system_en comes
    // last.
    const std::vector<std::filesystem::path> expected {
        client / "Maps/b.unr",
        client / "Maps/sub/a.unr",
        client / "QuorlLauncher.exe",
    };
    EXPECT_EQ(files->files, expected);
    // What the rules would take by name is reported; a link the rules skip
    // anyway (a backup, a top-level file, a folder never entered) is not.
    using Kind = LeftOutEntry::Kind;
    // Path and kind are copied into pairs so that one comparison covers the contents, the order
    // and the absence of further entries.
    std::vector<std::pair<std::string, Kind>> left_out;
    for (const auto& entry : files->left_out)
        left_out.emplace_back(entry.path, entry.kind);
    const std::vector<std::pair<std::string, Kind>> expected_left_out {
        { "Maps/link.unr", Kind::link },
        { "Maps/pipe.unr", Kind::other },
        { "Textures", Kind::link },
        { "system_en/linked.ini", Kind::link },
    };
    EXPECT_EQ(left_out, expected_left_out);

    // The same kind of name that went unnoticed in Logs now stands in a versioned folder, so the
    // scan reaches it and fails as a whole instead of leaving the file out.
    write_file(client / "Maps" / "\xff.unr", "x");
    files = scan_client_files(client.path());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "path is not valid UTF-8: " + (client / "Maps" / "\xff.unr").string());
}

// Gives each test a client folder with files for the edge cases of publishing, and a separate site
// folder that holds the release. Eight of the files are published, and two of those have equal
// contents, so a plain run makes seven objects.
class Publisher : public SeedEnvironment {
protected:
    void SetUp() override
    {
        // The override replaces the base method, so it has to be called by name. Without it no
        // seed would be set and the runs would stop at the signature.
        SeedEnvironment::SetUp();
        write_file(client / "system_en/l2.exe", test::random_bytes(400'000, 1));
        // Stands beside system_en as a folder of its own, which needs a file system that tells
        // capitals from lower case. Its file has to appear in the system manifest as well.
        write_file(client / "SYSTEM_EN/b.int", "caps folder, still the system folder");
        write_file(client / "system_en/option.ini", "skipped");
        // 70,000 random bytes followed by 300,000 equal ones, 370,000 in all: the object is much
        // smaller than the file yet far from empty, so a damaged or truncated object has bytes to
        // lose.
        write_file(client / "Maps/a.unr", test::random_bytes(70'000, 2) + std::string(300'000, 'a'));
        // Equal content under a second path. Both entries have to name the same object, which
        // makes the count of objects one lower than the count of files.
        write_file(client / "Maps/copy_of_a.unr", read_file(client / "Maps/a.unr"));
        write_file(client / "Maps/x.older", "kept");
        write_file(client / "Maps/empty.unr", "");
        write_file(client / "Textures/t/deep.utx", std::string(5000, 't'));
        write_file(client / "Launcher-Secundario.exe", "second");
        // Shares the prefix system_en without the slash after it, so a comparison of folder names
        // that forgot the slash would publish this file.
        write_file(client / "system_en-extra/x", "not the system folder");
    }

    VersionerConfig config(std::size_t workers = 2) const
    {
        // The publish root lies below site, apart from the client, because a root that is the
        // client folder or contains it is refused.
        auto config = VersionerConfig::create(client.path(), site.path() / "release");
        config.base_url = "  https://cdn.example/quorl  ";
        config.workers = workers;
        return config;
    }

    std::filesystem::path release() const { return site / "release"; }

    TempDir client;
    TempDir site;
    TempDir scratch;
};

// Follows a full release from the manifests through the objects to the signed index, and
// recomputes each size and hash from the bytes on disk instead of trusting the summary. The list
// of files is compared exactly, so a file left over by the run fails the test.
TEST_F(Publisher, WritesAReleaseTheFormatsDescribe)
{
    auto summary = run_versioner(config());
    ASSERT_TRUE(summary) << summary.error().chain();

    auto entries = read_manifest(release() / "files_client.txt");
    std::vector<std::string> paths;
    for (const auto& entry : entries)
        paths.push_back(entry.path);
    // Byte order: capitals before lower case.
    const std::vector<std::string> expected_paths {
        "Launcher-Secundario.exe", "Maps/a.unr", "Maps/copy_of_a.unr", "Maps/empty.unr", "Maps/x.older",
        "SYSTEM_EN/b.int", "Textures/t/deep.utx", "system_en/l2.exe",
    };
    EXPECT_EQ(paths, expected_paths);

    // Both sums run over entries, not over distinct objects: the object shared by Maps/a.unr and
    // Maps/copy_of_a.unr is added twice. The summary has to count in the same way.
    std::uint64_t source_bytes = 0, object_bytes = 0;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.path);
        const auto content = read_file(client / entry.path);
        EXPECT_EQ(entry.size, content.size());
        EXPECT_EQ(entry.hash, test::blake3_hex(content));
        EXPECT_EQ(entry.object, object_name_for_hash(entry.hash));
        const auto object = read_file(release() / entry.object);
        EXPECT_EQ(entry.object_size, object.size());
        EXPECT_EQ(entry.object_hash, test::blake3_hex(object));
        // The hashes above show that the entry describes the object's bytes. Decoding shows that
        // those bytes really hold the client's file.
        EXPECT_EQ(decode(release() / entry.object, scratch / "decoded"), content);
        source_bytes += entry.size;
        object_bytes += entry.object_size;
    }

    // The system manifest: exactly the system entries, in the same order.
    std::vector<ManifestEntry> system_entries;
    // Compares in lower case, so SYSTEM_EN/b.int and system_en/l2.exe both pass, which gives the
    // two entries expected below. copy_if keeps the order of the client manifest, the order the
    // system manifest must have.
    std::ranges::copy_if(entries, std::back_inserter(system_entries), [](const ManifestEntry& entry) {
        return ascii_lowercase(entry.path).starts_with("system_en/");
    });
    EXPECT_EQ(read_manifest(release() / "files_system.txt"), system_entries);
    EXPECT_EQ(system_entries.size(), 2u);

    // Equal contents: one object, named by both entries.
    EXPECT_EQ(entries[1].object, entries[2].object);
    // Fixed names first, then the two copies of the manifests that are named by their content. The
    // objects are added below.
    std::vector<std::filesystem::path> expected_files {
        "cache.sqlite", "files.txt", "files.txt.sig", "files.txt.signatures", "files_client.txt", "files_system.txt",
        content_name(read_file(release() / "files_client.txt")), content_name(read_file(release() / "files_system.txt")),
    };
    // A set, because two entries name one object while the file is on disk once.
    std::set<std::string> objects;
    for (const auto& entry : entries)
        objects.insert(entry.object);
    for (const auto& object : objects)
        expected_files.emplace_back(object);
    std::ranges::sort(expected_files);
    EXPECT_EQ(files_below(release()), expected_files);
    // The staging folder remains after a run but must be empty. files_below lists files only, so
    // the folder's presence does not disturb the comparison above.
    EXPECT_TRUE(std::filesystem::is_empty(release() / "versionado/.staging"));

    const auto index_bytes = read_file(release() / "files.txt");
    // The signature covers the bytes of files.txt as they are on disk, so it is checked against
    // the file that was read and not against an index written again from parsed fields.
    EXPECT_TRUE(verify_signature(std::as_bytes(std::span(index_bytes)), read_file(release() / "files.txt.sig"),
                                 public_key_of_seed(*parse_hex_32(seed_hex))));
    auto index = parse_main_index(std::as_bytes(std::span(index_bytes)));
    ASSERT_TRUE(index) << index.error().chain();
    EXPECT_TRUE(accept_main_index(*index));
    EXPECT_EQ(index->server, "Quorl");
    // The stamp is a date and a time, such as 20260131-120500: eight digits that begin with 20, a
    // dash and six more.
    EXPECT_TRUE(std::regex_match(index->build_id, std::regex("20[0-9]{6}-[0-9]{6}"))) << index->build_id;
    EXPECT_EQ(index->base_url, "https://cdn.example/quorl/");
    EXPECT_FALSE(index->launcher);
    // Writing the parsed index again has to give the same bytes, so no field of the file is lost
    // or changed on the way through the parser.
    EXPECT_EQ(write_main_index(*index), index_bytes);
    // The index names each manifest by its content; the fixed names serve
    // the same bytes.
    for (const char* name : { "files_client.txt", "files_system.txt" }) {
        SCOPED_TRACE(name);
        // The second argument picks the manifest: true for the one of the whole client, false for
        // the one of the system folder.
        auto promise = selected_manifest(*index, std::string(name) == "files_client.txt");
        const auto bytes = read_file(release() / name);
        EXPECT_EQ(promise.path, content_name(bytes));
        EXPECT_EQ(read_file(release() / promise.path), bytes);
        EXPECT_EQ(promise.size, bytes.size());
        EXPECT_EQ(promise.hash, test::blake3_hex(bytes));
    }

    EXPECT_EQ(summary->public_key_hex, expected_public_key());
    EXPECT_EQ(summary->file_count, entries.size());
    EXPECT_EQ(summary->source_bytes, source_bytes);
    EXPECT_EQ(summary->object_bytes, object_bytes);
}

// Reads the database through SQLite directly, so that the table itself is checked and not the
// program's own reading of it. The modification times are compared with the client's files, since
// the manifest has no such field to compare.
TEST_F(Publisher, TableRowsMatchTheEntriesAndTheSourceTimes)
{
    ASSERT_TRUE(run_versioner(config()));
    auto entries = read_manifest(release() / "files_client.txt");

    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((release() / "cache.sqlite").c_str(), &database), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // ORDER BY path sorts by bytes under SQLite's default collation. That is the order of the
    // manifest, so rows and entries can be walked side by side.
    ASSERT_EQ(sqlite3_prepare_v2(database,
                                 "SELECT path, size, mtime_ns, hash, object, object_size, object_hash "
                                 "FROM versioner_files ORDER BY path",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    std::size_t row = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Stops before a surplus row would read past the end of the entries. Too few rows are
        // caught by the count after the loop.
        ASSERT_LT(row, entries.size());
        const auto& entry = entries[row++];
        SCOPED_TRACE(entry.path);
        // SQLite hands out text as unsigned char and keeps it only until the statement moves on,
        // so each value is copied into a string.
        auto text = [&](int column) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))); };
        EXPECT_EQ(text(0), entry.path);
        EXPECT_EQ(sqlite3_column_int64(statement, 1), static_cast<std::int64_t>(entry.size));
        EXPECT_EQ(sqlite3_column_int64(statement, 2), platform::file_metadata(client / entry.path)->modified_ns);
        EXPECT_EQ(text(3), entry.hash);
        EXPECT_EQ(text(4), entry.object);
        EXPECT_EQ(sqlite3_column_int64(statement, 5), static_cast<std::int64_t>(entry.object_size));
        EXPECT_EQ(text(6), entry.object_hash);
    }
    EXPECT_EQ(row, entries.size());
    // The statement goes before the connection: sqlite3_close refuses to close a database that
    // still has open statements.
    sqlite3_finalize(statement);
    sqlite3_close(database);
}

// Publishes the same client twice, with one worker and with four, into the same folder. Objects
// finish in another order with more workers, and nothing of that may show in the files.
TEST_F(Publisher, OutputIsTheSameWhateverTheWorkersAndTheRun)
{
    ASSERT_TRUE(run_versioner(config(1)));
    const auto first_files = files_below(release());
    // The contents are kept in memory because the second run empties the folder they were read
    // from.
    std::map<std::filesystem::path, std::string> first;
    for (const auto& file : first_files)
        first[file] = read_file(release() / file);

    // A second run on the same output folder starts from an empty folder.
    write_file(release() / "versionado/zz/stale.zst", "stale");
    ASSERT_TRUE(run_versioner(config(4)));
    // The list equals the one taken before stale.zst was written, so this also shows that the
    // second run removed that file.
    EXPECT_EQ(files_below(release()), first_files);
    for (const auto& file : first_files) {
        SCOPED_TRACE(file.string());
        auto bytes = read_file(release() / file);
        if (file == "files.txt") {
            // Stamp, release number and expiry depend on when a run happens. They are cut from
            // both texts, and the rest of the index has to agree.
            EXPECT_EQ(std::regex_replace(bytes, run_time_fields, ""), std::regex_replace(first[file], run_time_fields, ""));
        } else if (file != "files.txt.sig" && file != "files.txt.signatures") {
            // The signature files are left out because they cover the index with its changing
            // fields. The database is not left out: cache.sqlite has to be the same byte for byte,
            // whichever worker finished first.
            EXPECT_EQ(bytes, first[file]);
        }
    }
}

// Checks the objects against frames made directly by the zstd test helper, then installs the
// release into an empty folder through a local server, so that publisher and engine are tested
// against each other.
TEST_F(Publisher, ObjectsAreLevelNineFramesThatTheEngineInstalls)
{
    auto summary = run_versioner(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    for (const auto& entry : read_manifest(release() / "files_client.txt")) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(read_file(release() / entry.object), test::zstd_compress(read_file(client / entry.path), 9));
    }

    // The engine accepts the release as published. Without a base URL in the
    // index, the server that serves the index serves everything.
    auto settings = config();
    settings.base_url = "";
    // A second run into the same folder: the server below serves this release, and the summary
    // used from here on belongs to it.
    summary = run_versioner(settings);
    ASSERT_TRUE(summary) << summary.error().chain();
    TempDir game;
    test::TestServer server(release());
    auto check = UpdateConfig::create(game.path(), true);
    check.base_url = server.url();
    check.public_key_hex = summary->public_key_hex;

    Runtime runtime(4);
    auto result = check_and_repair(runtime, check, nullptr);
    ASSERT_TRUE(result) << result.error().chain();
    // The game folder starts empty, so each file checked is also a file repaired.
    EXPECT_EQ(result->files_checked, summary->file_count);
    EXPECT_EQ(result->files_repaired, summary->file_count);
    // The downloaded bytes match the sum over entries, in which the object shared by two files
    // counts twice.
    EXPECT_EQ(result->bytes_downloaded, summary->object_bytes);
    for (const auto& entry : read_manifest(release() / "files_client.txt"))
        EXPECT_EQ(read_file(game / entry.path), read_file(client / entry.path)) << entry.path;
}

// Two paths that differ only in capitals would be one file on a system that ignores case. The
// failure comes once the objects are written and before a manifest could name both paths.
TEST_F(Publisher, CaseCollisionFailsAfterTheObjectsAndBeforeAnyManifest)
{
    write_file(client / "maps/A.unr", "lower-case folder");
    auto summary = run_versioner(config());
    ASSERT_FALSE(summary);
    // Maps/a.unr is named first because a capital M sorts before a lower-case one.
    EXPECT_EQ(summary.error().chain(), "case-insensitive path collision between Maps/a.unr and maps/A.unr");
    // The object of the colliding file itself is there, which shows that the check runs after the
    // compression and not before it.
    EXPECT_TRUE(std::filesystem::exists(release() / object_name_for_hash(test::blake3_hex("lower-case folder"))));
    EXPECT_FALSE(std::filesystem::exists(release() / "files_client.txt"));
    EXPECT_FALSE(std::filesystem::exists(release() / "files_system.txt"));
}

// The seed is needed for the last step only, so a run without a usable one leaves manifests and
// index but no signature. A launcher could not take such a folder for a release.
TEST_F(Publisher, SeedProblemsStopBeforeTheSignatureIsWritten)
{
    struct Case {
        const char* seed; // nullptr: unset
        const char* error;
    };
    const Case cases[] = {
        { nullptr, "QUORL_SIGNING_SEED_HEX is not set" },
        { "", "QUORL_SIGNING_SEED_HEX is not set" },
        { "abcd", "expected 32-byte hex value, got 2 bytes" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed ? c.seed : "unset");
        // SetUp has set a good seed, so each case has to replace or remove it. TearDown clears
        // whatever the last case leaves.
        if (c.seed)
            ::setenv(signing_seed_variable, c.seed, 1);
        else
            ::unsetenv(signing_seed_variable);
        auto summary = run_versioner(config());
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().chain(), c.error);
        EXPECT_TRUE(std::filesystem::exists(release() / "files.txt"));
        EXPECT_TRUE(std::filesystem::exists(release() / "files_client.txt"));
        EXPECT_FALSE(std::filesystem::exists(release() / "files.txt.sig"));

        // The lookup of the public key reads the same variable and has to give the same message,
        // so that both ways of using the seed fail alike.
        auto key = default_public_key_hex();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().chain(), c.error);
    }
}

TEST_F(Publisher, MissingClientRoot)
{
    // The second root exists but is a regular file. It gets the same message as a root that does
    // not exist.
    for (const auto& root : { client / "missing", client / "Maps/a.unr" }) {
        auto settings = config();
        settings.client_root = root;
        auto summary = run_versioner(settings);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().chain(), "client root does not exist or is not a directory: " + root.string());
    }
}

// A run begins by emptying the publish root, so a root that is the client, contains it or lies
// directly below the file-system root would destroy files that are not a release. Each case must
// end before the first deletion.
TEST_F(Publisher, RefusesUnsafePublishRootsBeforeDeletingAnything)
{
    // The messages name resolved paths. The temporary folder may itself be reached through a link,
    // so the expected text is built from the canonical form.
    const auto client_root = std::filesystem::canonical(client.path());
    write_file(site / "release/keep.txt", "kept");
    struct Case {
        const char* reason;
        std::filesystem::path publish_root;
        std::string error;
    };
    // The second row reaches the client folder through Maps/.., which differs as text. It is
    // caught only if paths are resolved before they are compared.
    const Case cases[] = {
        { "same folder", client_root,
          fmt::format("refusing to clean publish root {0} because it contains the client root {0}",
                      client_root.string()) },
        { "same folder, other spelling", client_root / "Maps" / "..",
          fmt::format("refusing to clean publish root {0} because it contains the client root {0}",
                      client_root.string()) },
        { "the client's parent", client_root.parent_path(),
          fmt::format("refusing to clean publish root {} because it contains the client root {}",
                      client_root.parent_path().string(), client_root.string()) },
        { "right below the file-system root", "/quorl-test-publish-root",
          "refusing to clean unsafe publish root /quorl-test-publish-root" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto settings = config();
        settings.publish_root = c.publish_root;
        // Points the database at a file with known content, so that the check below also notices a
        // run that replaces or removes its old database before it looks at the publish root.
        settings.cache_path = site / "release/keep.txt";
        auto summary = run_versioner(settings);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().chain(), c.error);
        // Two of the roots hold this client, so a cleaning that had started would show here.
        EXPECT_EQ(read_file(client / "Maps/x.older"), "kept");
        EXPECT_EQ(read_file(site / "release/keep.txt"), "kept");
    }
}

// Mirrors get the same treatment as the base URL, trimmed and closed with a slash, and keep the
// order given. The refused ones must be found before the folder is emptied, which the planted file
// shows.
TEST_F(Publisher, MirrorsAreSignedInTheirOrderAndCheckedFirst)
{
    auto settings = config();
    settings.mirrors = { " https://b.example/r ", "http://a.example/" };
    // With a plain HTTP site a plain HTTP mirror is accepted. The last row below gives the same
    // mirror to a site on HTTPS, where it is refused.
    settings.base_url = "http://site.example/";
    auto summary = run_versioner(settings);
    ASSERT_TRUE(summary) << summary.error().chain();
    const auto index_text = read_file(release() / "files.txt");
    auto index = parse_main_index(std::as_bytes(std::span(index_text)));
    ASSERT_TRUE(index) << index.error().chain();
    EXPECT_EQ(index->mirrors, (std::vector<std::string> { "https://b.example/r/", "http://a.example/" }));

    write_file(release() / "keep.txt", "kept");
    struct Case {
        std::string mirror;
        std::string error;
    };
    const Case cases[] = {
        { "ftp://a.example/", "invalid mirror ftp://a.example/: expected an http:// or https:// URL" },
        { "https:///r/", "invalid mirror https:///r/: expected an http:// or https:// URL" },
        { "b.example/r/", "invalid mirror b.example/r/: expected an http:// or https:// URL" },
        { "cdn", "invalid mirror cdn: expected an http:// or https:// URL" },
        { "", "invalid mirror : expected an http:// or https:// URL" },
        { "https://cdn.example/?token=x", "invalid mirror https://cdn.example/?token=x: a base URL holds no query, "
                                          "fragment, blank or control character" },
        { "https://cdn.example/a b/", "invalid mirror https://cdn.example/a b/: a base URL holds no query, fragment, "
                                      "blank or control character" },
        { "http://a.example/", "invalid mirror http://a.example/: plain HTTP, while the site is not; players "
                               "would refuse every transfer from it" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mirror);
        auto refused = config();
        // A good mirror comes first, so the check has to go through the whole list to find the bad
        // one.
        refused.mirrors = { "https://good.example/", c.mirror };
        auto failed = run_versioner(refused);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
        EXPECT_EQ(read_file(release() / "keep.txt"), "kept");
    }
}

// Cleaning must not reach files outside the publish root through a link. One link that leads out
// stops the run, while a link that stays inside is removed like a file.
TEST_F(Publisher, LinkLeadingOutOfThePublishRootStopsTheCleaning)
{
    TempDir outside;
    write_file(outside / "precious.txt", "precious");
    write_file(release() / "old.txt", "old");
    write_file(release() / "cache.sqlite", "old cache");
    std::filesystem::create_directory_symlink(outside.path(), release() / "outside");

    auto summary = run_versioner(config());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().chain(), "refusing to remove path outside publish root: "
                  + std::filesystem::canonical(outside.path()).string());
    // The files beside the link are untouched as well, the database included. So the whole folder
    // is looked over before the first entry is removed; otherwise a refused run could leave it
    // half empty.
    EXPECT_EQ(read_file(outside / "precious.txt"), "precious");
    EXPECT_EQ(read_file(release() / "old.txt"), "old");
    EXPECT_EQ(read_file(release() / "cache.sqlite"), "old cache");

    // A link that stays inside is removed like any entry, its target kept.
    std::filesystem::remove(release() / "outside");
    std::filesystem::create_directory_symlink(release() / "versionado", release() / "inside");
    write_file(release() / "versionado/zz/stale.zst", "stale");
    summary = run_versioner(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    // symlink_status looks at the link itself. A plain exists would follow it, and would call a
    // link that was left behind but points nowhere missing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(release() / "inside")));
    EXPECT_FALSE(std::filesystem::exists(release() / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(release() / "versionado/zz"));
}

// What must not change when a release is published with a previous one: every
// entry of the tree, folders and their names included, byte for byte. The
// index differs only in the fields of the time of the run and is compared
// without them; its signatures are checked instead.
void expect_same_release(const std::filesystem::path& ours, const std::filesystem::path& reference)
{
    // Maps each entry below a root to its content, or to a word where the bytes cannot be
    // compared. The map is sorted by path, so two trees can be walked in step.
    auto tree = [&](const std::filesystem::path& root) {
        std::map<std::filesystem::path, std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto relative = std::filesystem::relative(entry.path(), root);
            // Links are asked for first, because is_directory and reading a file both follow them.
            // A link to a correct object would otherwise pass as the object.
            if (entry.is_symlink())
                entries[relative] = "a link";
            else if (entry.is_directory())
                entries[relative] = "a folder";
            else if (relative == "files.txt")
                entries[relative] = std::regex_replace(read_file(entry.path()), run_time_fields, "");
            else if (relative == "files.txt.signatures") {
                const auto index = read_file(root / "files.txt");
                auto lines = parse_key_signatures(read_file(entry.path()));
                const std::vector<std::string> keys { to_hex(public_key_of_seed(*parse_hex_32(seed_hex))) };
                // Exactly one line is expected, and it has to be valid for the release key over
                // this tree's own index. An invalid signature then shows up as a difference, and
                // not as two unequal signatures that are both right.
                entries[relative] = lines && lines->size() == 1
                        && count_verified_keys(std::as_bytes(std::span(index)), *lines, keys) == 1
                    ? "signed" : "not signed";
            }
            else if (relative == "files.txt.sig") {
                const auto index = read_file(root / "files.txt");
                entries[relative] = verify_signature(std::as_bytes(std::span(index)), read_file(entry.path()),
                                                     public_key_of_seed(*parse_hex_32(seed_hex)))
                    ? "signed" : "not signed";
            }
            else
                entries[relative] = read_file(entry.path());
        }
        return entries;
    };
    const auto actual = tree(ours);
    const auto expected = tree(reference);
    std::vector<std::filesystem::path> actual_names, expected_names;
    for (const auto& [name, content] : actual)
        actual_names.push_back(name);
    for (const auto& [name, content] : expected)
        expected_names.push_back(name);
    // Stops when the names differ, so that at() in the loop below finds each path and cannot
    // throw.
    ASSERT_EQ(actual_names, expected_names);
    // Compares with a plain bool, which keeps the contents of binary files out of the message. The
    // name alone is printed.
    for (const auto& [name, content] : expected)
        EXPECT_TRUE(actual.at(name) == content) << name << " differs";
}

// Adds earlier releases to the client of Publisher. A test publishes one, changes it or the
// client, publishes again with it as a source, and compares the result with a release of the same
// client made without a source.
class PublishWithPrevious : public Publisher {
protected:
    VersionerConfig config_from(std::vector<std::filesystem::path> previous, const std::filesystem::path& out) const
    {
        auto settings = config();
        settings.publish_root = out;
        // config() places the database in the default release folder. It has to move along with
        // the publish root, or releases written to different folders would share one database
        // file.
        settings.cache_path = out / "cache.sqlite";
        settings.previous_releases = std::move(previous);
        return settings;
    }

    // Publishes the client into `previous`, then changes one file of it.
    void publish_previous(const std::filesystem::path& previous)
    {
        // Starts from no folder at all, so neither files nor a release number of an earlier case
        // can influence this release.
        std::filesystem::remove_all(previous);
        auto summary = run_versioner(config_from({}, previous));
        ASSERT_TRUE(summary) << summary.error().chain();
        // Changed after publishing, so the release keeps the old content and the client has a new
        // one. Exactly one object of the next release is then missing from this one. A reference
        // has to be published after this call to match the client.
        write_file(client / "Maps/x.older", "changed since the previous release");
    }

    // The same client published without a previous release.
    void publish_reference()
    {
        auto summary = run_versioner(config_from({}, reference()));
        ASSERT_TRUE(summary) << summary.error().chain();
    }

    std::filesystem::path reference() const { return site / "reference"; }
    std::filesystem::path previous() const { return site / "previous"; }

    // Finds the object a release names for a path, by reading its client manifest. An unknown path
    // is recorded as a failure and gives an empty name.
    static std::string object_of(const std::filesystem::path& release, std::string_view path)
    {
        for (const auto& entry : read_manifest(release / "files_client.txt"))
            if (entry.path == path)
                return entry.object;
        ADD_FAILURE() << "no entry " << path;
        return {};
    }

    static std::set<std::string> objects_of(const std::filesystem::path& release)
    {
        // A set, so an object shared by two paths counts once. The publisher's count of reused
        // objects is compared with the size of this set.
        std::set<std::string> objects;
        for (const auto& entry : read_manifest(release / "files_client.txt"))
            objects.insert(entry.object);
        return objects;
    }

    // Rewrites the previous release's manifest line by line.
    void edit_previous_manifest(const std::function<void(ManifestEntry&)>& edit) const
    {
        // Changes files_client.txt only. The index, its signatures and the copy of the manifest
        // named by its content keep describing the old one.
        auto entries = read_manifest(previous() / "files_client.txt");
        for (auto& entry : entries)
            edit(entry);
        ASSERT_TRUE(write_jsonl_manifest(previous() / "files_client.txt", entries));
    }

    // The previous release as PRISTINE holds it, whatever a case did to it.
    void restore_previous(const std::filesystem::path& pristine) const
    {
        // Removed first, because copying over an existing folder would leave behind what a case
        // had added and would stop at files that are already there.
        std::filesystem::remove_all(previous());
        std::filesystem::copy(pristine, previous(), std::filesystem::copy_options::recursive);
    }

    // Puts BYTES in place of the entry's object in the previous release, with
    // its manifest line saying so: a release consistent in itself.
    void replace_previous_object(ManifestEntry& entry, const std::string& bytes) const
    {
        // The entry is changed in memory, and the manifest takes it over when the caller writes
        // it, as edit_previous_manifest does after its loop. The content's own size and hash stay
        // as they were.
        write_file(previous() / entry.object, bytes);
        entry.object_size = bytes.size();
        entry.object_hash = test::blake3_hex(bytes);
    }
};

// Publishes from an earlier release and expects the same tree as a full publish, once with both on
// one volume and, where the machine allows it, once across two.
TEST_F(PublishWithPrevious, GivesTheReleaseOfAFullPublishFromItsObjects)
{
    // On another volume than the temporary folder, objects can only be copied.
    const std::filesystem::path memory = "/dev/shm";
    // Device numbers tell volumes apart. If either stat fails, the result is false and the second
    // case is left out with a note, so the test still runs on machines without that folder.
    struct stat temporary_info {}, memory_info {};
    const bool other_volume = ::stat(site.path().c_str(), &temporary_info) == 0
        && ::stat(memory.c_str(), &memory_info) == 0 && temporary_info.st_dev != memory_info.st_dev;
    // The process ID keeps test programs that run at the same time out of each other's folder.
    const auto elsewhere = memory / ("quorl-test-previous-" + std::to_string(::getpid()));
    struct Case {
        const char* reason;
        std::filesystem::path previous;
    };
    std::vector<Case> cases { { "same volume", previous() } };
    if (other_volume)
        cases.push_back({ "another volume", elsewhere });
    else
        std::cout << "no second volume at /dev/shm: the copy is not tested\n";

    // publish_previous changes this file, so its first content is kept and written back before
    // each case. Without that, the second case would publish a client that is already changed.
    const auto unchanged = read_file(client / "Maps/x.older");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        write_file(client / "Maps/x.older", unchanged);
        publish_previous(c.previous);
        publish_reference();

        auto summary = run_versioner(config_from({ c.previous }, release()));
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_same_release(release(), reference());

        // Every object but the changed file's came from the previous release.
        const auto changed = object_of(release(), "Maps/x.older");
        EXPECT_FALSE(objects_of(c.previous).contains(changed));
        // Seven distinct objects for eight files, less the one of Maps/x.older, gives six reused.
        EXPECT_EQ(summary->objects_reused, objects_of(release()).size() - 1);
        EXPECT_EQ(summary->previous_objects_rejected, 0u);
        EXPECT_EQ(summary->previous_releases_compressed_otherwise, 0u);
        // On its database's word: no file was compressed to prove its object.
        EXPECT_EQ(summary->objects_proved_by_compressing, 0u);
        // The previous release is only read.
        EXPECT_EQ(read_manifest(c.previous / "files_client.txt").size(), summary->file_count);

        // The new release shares no file with the previous one: writing into
        // its objects in place, as cp or rsync --inplace do, changes nothing.
        for (const auto& object : objects_of(c.previous))
            write_file(c.previous / object, "written in place");
        // A hard link would share its bytes with the previous release, and the text just written
        // into those files would appear here as a difference.
        expect_same_release(release(), reference());
        // The folder on the second volume does not belong to a TempDir, so nothing else would
        // remove it.
        std::filesystem::remove_all(c.previous);
    }
}

// An object of an earlier release is taken after a check of its bytes, not on its name. Each case
// spoils one object in another way; the new release has to come out right, with the object made
// afresh from the client's file.
TEST_F(PublishWithPrevious, DamagedObjectsAreCompressedAgain)
{
    // The one object that Maps/a.unr and Maps/copy_of_a.unr share is damaged.
    struct Case {
        const char* reason;
        std::function<void(const std::filesystem::path& object)> damage;
    };
    // 370,000 bytes, the size of Maps/a.unr. In the last case the object unpacks to the expected
    // size, so only the hash of the content can tell it apart.
    const auto other_content = test::random_bytes(370'000, 5);
    const Case cases[] = {
        { "a flipped byte", [](const std::filesystem::path& object) {
              // One bit in the middle of the file changes and the size stays, so comparing sizes
              // would not notice it.
              auto bytes = read_file(object);
              bytes[bytes.size() / 2] ^= 0x01;
              write_file(object, bytes);
          } },
        { "truncated", [](const std::filesystem::path& object) {
              std::filesystem::resize_file(object, std::filesystem::file_size(object) / 2);
          } },
        { "a byte appended", [](const std::filesystem::path& object) {
              write_file(object, read_file(object) + "x");
          } },
        { "missing", [](const std::filesystem::path& object) { std::filesystem::remove(object); } },
        { "a link to an intact copy: links are never taken", [this](const std::filesystem::path& object) {
              // The intact object is moved to another folder and a link takes its place. Its bytes
              // would pass each check if the link were followed.
              std::filesystem::rename(object, scratch / "intact.zst");
              std::filesystem::create_symlink(scratch / "intact.zst", object);
          } },
        { "a FIFO in its place, never waited on", [](const std::filesystem::path& object) {
              test::make_fifo(object);
          } },
        { "another file's object, its line changed to match", [&](const std::filesystem::path& object) {
              // The manifest line gets the size and hash of the wrong object, so line and object
              // agree with each other. The content is what does not match the entry's own hash.
              // Both paths that share the object are changed.
              edit_previous_manifest([&](ManifestEntry& entry) {
                  if (previous() / entry.object == object)
                      replace_previous_object(entry, test::zstd_compress(other_content, 9));
              });
          } },
    };
    // The earlier release is published once and copied for each case, so that the damage of one
    // case is not there in the next.
    const auto pristine = site / "pristine";
    publish_previous(pristine);
    publish_reference();
    const auto damaged = object_of(pristine, "Maps/a.unr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        restore_previous(pristine);
        c.damage(previous() / damaged);

        // Guards against a run that opens the pipe and would wait for a writer. The path is passed
        // along for the cases that do not make a pipe, too.
        auto summary = test::finish_despite_fifos([&] { return run_versioner(config_from({ previous() }, release())); },
                                                  { previous() / damaged });
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_same_release(release(), reference());
        // Seven distinct objects, less the changed file's and the damaged one: five are reused.
        EXPECT_EQ(summary->objects_reused, objects_of(release()).size() - 2);
        // Two files need the damaged object, yet it is counted once: the count is of objects and
        // not of entries.
        EXPECT_EQ(summary->previous_objects_rejected, 1u);
        // Missing in one case, where equivalent would fail. In the others the new object must be a
        // file of its own; equivalent resolves links, so it would also notice a new object that
        // leads to the intact copy.
        if (std::filesystem::exists(previous() / damaged)) {
            EXPECT_FALSE(std::filesystem::equivalent(release() / damaged, previous() / damaged));
        }
    }
}

// Objects that unpack correctly are still refused when they were compressed at another level,
// because the manifest records the hash of the compressed bytes and the release would no longer
// equal a full publish.
TEST_F(PublishWithPrevious, CompressedOtherwiseIsNotTaken)
{
    // Consistent in itself, but at another level than this publisher's: taking
    // its objects would give other object hashes than a full publish.
    publish_previous(previous());
    publish_reference();
    // Replaces each object by a level 3 frame of the same content. Maps/x.older has changed in the
    // client, so its object gets the new content while its line keeps the old hash; the test does
    // not need it.
    edit_previous_manifest([&](ManifestEntry& entry) {
        replace_previous_object(entry, test::zstd_compress(read_file(client / entry.path), 3));
    });

    auto summary = run_versioner(config_from({ previous() }, release()));
    ASSERT_TRUE(summary) << summary.error().chain();
    expect_same_release(release(), reference());
    // The release counts as a whole, once, instead of having each of its objects counted as
    // rejected.
    EXPECT_EQ(summary->previous_releases_compressed_otherwise, 1u);
    EXPECT_EQ(summary->objects_reused, 0u);
}

// One object of the previous release, consistent in itself, is not what this
// publisher makes of its file; the probe looks at another one and passes.
TEST_F(PublishWithPrevious, AnObjectCompressedOtherwiseIsNotTaken)
{
    // Text that every level compresses in its own way; smaller than
    // Maps/a.unr, which the probe therefore looks at first.
    const std::vector<std::string> words { "quorl", "release", "object", "frame", "level", "manifest", "client" };
    std::string text;
    // A small generator with a fixed start gives the same text on each run. Unsigned arithmetic
    // wraps by definition, so the overflow is harmless. The upper bits pick the word, as the low
    // bits of such a generator repeat quickly; a value divisible by 5 ends the line.
    for (unsigned x = 7; text.size() < 200'000;) {
        x = x * 1103515245 + 12345;
        text += words[(x >> 16) % words.size()] + (x % 5 ? " " : "\n");
    }
    // Written before the releases are published, so that the earlier one holds an object for it.
    // It raises the distinct objects from seven to eight.
    write_file(client / "Maps/text.unr", text);
    const auto ours = test::zstd_compress(text, 9);
    // Magic number, descriptor, window, dictionary ID and content size.
    auto header = [](const std::string& frame) {
        // A zstd frame begins with a four-byte magic number, so byte 4 is the descriptor. Its bits
        // say which of the following fields are there and how long they are.
        const auto descriptor = static_cast<unsigned char>(frame.at(4));
        const bool single_segment = descriptor & 0x20;
        const std::size_t dictionary_id[] = { 0, 1, 2, 4 };
        // Indexed by the top two bits of the descriptor. Code 0 means one byte in a single-segment
        // frame and no field at all otherwise.
        const std::size_t content_size[] = { single_segment ? 1u : 0u, 2, 4, 8 };
        // Five fixed bytes, one for the window unless the frame is a single segment, then the two
        // fields of variable length. A descriptor of 0xA0 gives 5 + 0 + 0 + 4 = 9 bytes.
        return frame.substr(0, 5 + !single_segment + dictionary_id[descriptor & 3] + content_size[descriptor >> 6]);
    };
    struct Case {
        const char* reason;
        int level;
    };
    // Level 8 is the hard case: its header equals the one of level 9, so a check of headers alone
    // would take the object.
    const Case cases[] = {
        { "level 3", 3 },
        { "level 8, whose frame header is level 9's", 8 },
        { "level 19", 19 },
    };
    const auto pristine = site / "pristine";
    publish_previous(pristine);
    publish_reference();
    const auto object = object_of(pristine, "Maps/text.unr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto theirs = test::zstd_compress(text, c.level);
        // Shows first that the two levels give different bytes. If they agreed, the object would
        // rightly be reused and the case would prove nothing.
        ASSERT_NE(theirs, ours);
        // Holds the row to its description. If the two headers ever differ, the case no longer
        // tests what it is meant to, and this line says so.
        if (c.level == 8) {
            ASSERT_EQ(header(theirs), header(ours));
        }
        restore_previous(pristine);
        edit_previous_manifest([&](ManifestEntry& entry) {
            if (entry.object == object)
                replace_previous_object(entry, theirs);
        });

        auto summary = run_versioner(config_from({ previous() }, release()));
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_same_release(release(), reference());
        // Zero, unlike in the test where all objects were recompressed: one object that differs
        // does not discredit the other objects of the release.
        EXPECT_EQ(summary->previous_releases_compressed_otherwise, 0u);
        // Eight distinct objects here, less Maps/x.older and Maps/text.unr: six are reused.
        EXPECT_EQ(summary->objects_reused, objects_of(release()).size() - 2);
        EXPECT_EQ(summary->previous_objects_rejected, 1u);
    }
}

// A previous release's database says which encoder made each object of which
// content. Only a row naming this publisher's encoder spares a compression,
// and an object made by another level or zstd is never taken, whatever the
// rows say.
TEST_F(PublishWithPrevious, ObjectsAreTakenOnTheRecordOfThisEncoderOnly)
{
    // The identity is a text that begins with the zstd version and names the level. The two
    // variants below are made by changing one of these parts.
    const auto ours = object_encoder_identity();
    const auto older_zstd = std::regex_replace(ours, std::regex("^zstd [0-9.]+"), "zstd 1.4.8");
    const auto level_three = std::regex_replace(ours, std::regex("level 9"), "level 3");
    // If the text ever took another form, the patterns would match nothing and return it
    // unchanged. These checks stop the test there, before rows meant to be foreign name this very
    // encoder.
    ASSERT_NE(older_zstd, ours);
    ASSERT_NE(level_three, ours);
    // Makes every object row of the previous release say that `encoder` made
    // the object its manifest line names now.
    auto rewrite_rows = [&](const std::string& encoder) {
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open((previous() / "cache.sqlite").c_str(), &database), SQLITE_OK);
        sqlite3_stmt* update = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(database,
                                     "UPDATE encoded_objects SET object_size = ?1, object_hash = ?2, encoder = ?3 "
                                     "WHERE object = ?4",
                                     -1, &update, nullptr),
                  SQLITE_OK);
        // Takes sizes and hashes from the manifest, so the manifest must be in its final state
        // before this runs. An object that two lines share is updated twice with the same values.
        for (const auto& line : read_manifest(previous() / "files_client.txt")) {
            sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(line.object_size));
            // SQLITE_TRANSIENT makes SQLite copy the text at once, so the binding does not depend
            // on the string it came from.
            sqlite3_bind_text(update, 2, line.object_hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(update, 3, encoder.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(update, 4, line.object.c_str(), -1, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
            // SQLite counts the rows an UPDATE matched, even when the values stay the same. Zero
            // would mean that the object has no row, and the case would test nothing.
            EXPECT_EQ(sqlite3_changes(database), 1) << line.object << " has no row";
            // A finished statement has to be reset before it can be bound and run again.
            sqlite3_reset(update);
        }
        sqlite3_finalize(update);
        sqlite3_close(database);
    };
    auto compress_at_level_three = [&] {
        edit_previous_manifest([&](ManifestEntry& entry) {
            replace_previous_object(entry, test::zstd_compress(read_file(client / entry.path), 3));
        });
    };
    struct Case {
        const char* reason;
        std::function<void()> change;
        // Of the objects the new release needs from the previous one.
        enum { on_record, by_compressing, none } taken;
    };
    // The rows go from a database that can be believed, through ones that cannot help, to ones
    // that contradict the objects. In the middle group the objects are good, so they are still
    // taken, but only after the files have been compressed for comparison.
    const Case cases[] = {
        { "rows of this encoder", [] {}, Case::on_record },
        { "no database, as a publisher that kept no rows left it",
          [&] { std::filesystem::remove(previous() / "cache.sqlite"); }, Case::by_compressing },
        { "not a database", [&] { write_file(previous() / "cache.sqlite", "not a database"); }, Case::by_compressing },
        { "the same objects, rows of another zstd version", [&] { rewrite_rows(older_zstd); }, Case::by_compressing },
        { "objects of level 3, rows that say so", [&] {
              // Recompressing comes first, because rewrite_rows copies the sizes and hashes from
              // the manifest that this step changes.
              compress_at_level_three();
              rewrite_rows(level_three);
          },
          Case::none },
        { "objects of level 3, rows that name this encoder (a database edited or copied)", [&] {
              // Here size, hash and encoder in the rows all agree with each other and with the
              // manifest. What is wrong is the claim that this encoder made the objects, and the
              // release must be refused all the same.
              compress_at_level_three();
              rewrite_rows(ours);
          },
          Case::none },
    };
    const auto pristine = site / "pristine";
    publish_previous(pristine);
    publish_reference();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        restore_previous(pristine);
        c.change();

        auto summary = run_versioner(config_from({ previous() }, release()));
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_same_release(release(), reference());
        // All distinct objects but the one of the changed file: 7 - 1 = 6.
        const std::uint64_t needed = objects_of(release()).size() - 1;
        EXPECT_EQ(summary->objects_reused, c.taken == Case::none ? 0 : needed);
        // Objects taken on the record cost no compression, so the count is zero there. Without a
        // usable record, each object that is reused was proved this way.
        EXPECT_EQ(summary->objects_proved_by_compressing, c.taken == Case::by_compressing ? needed : 0);
        // Level 3 objects count as a release compressed otherwise whether the rows admit it or
        // not.
        EXPECT_EQ(summary->previous_releases_compressed_otherwise, c.taken == Case::none ? 1u : 0u);
    }
}

// The publish root is emptied at the start of a run, so an earlier release inside it would be gone
// before it could be read. This and unreadable sources have to be found while the old release is
// still there.
TEST_F(PublishWithPrevious, RefusedBeforeAnythingIsDeleted)
{
    write_file(release() / "keep.txt", "kept");
    // Gives the folder a manifest, so that it is refused for its place and not for lacking one.
    write_file(release() / "old/files_client.txt", "");
    // Creates the folder of objects, so that the pipe in place of the manifest is what stands out.
    write_file(site / "fifo/versionado/.keep", "");
    test::make_fifo(site / "fifo/files_client.txt");
    // The messages show resolved paths, which also makes the row that goes through old/.. expect
    // the same text as the first.
    const auto out = std::filesystem::canonical(release());
    struct Case {
        const char* reason;
        std::filesystem::path previous;
        std::string error;
    };
    const Case cases[] = {
        { "the publish root itself", release(),
          fmt::format("refusing to reuse the previous release {0} from the publish root {0}, which is emptied first",
                      out.string()) },
        { "the publish root, other spelling", release() / "old" / "..",
          fmt::format("refusing to reuse the previous release {0} from the publish root {0}, which is emptied first",
                      out.string()) },
        { "inside the publish root", release() / "old",
          fmt::format("refusing to reuse the previous release {} from the publish root {}, which is emptied first",
                      (out / "old").string(), out.string()) },
        { "missing", site / "missing", "previous release does not exist or is not a directory: "
              + (site / "missing").string() },
        { "a folder without a release", scratch.path(),
          "failed to read the previous release's manifest " + (scratch / "files_client.txt").string()
              + ": No such file or directory (os error 2)" },
        { "a FIFO for its manifest, never waited on", site / "fifo",
          "failed to read the previous release's manifest " + (site / "fifo/files_client.txt").string()
              + ": not a regular file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto settings = config();
        settings.previous_releases = { c.previous };
        // A run that opened the pipe in place of the manifest would wait for a writer; the helper
        // is told where the pipe is.
        auto summary = test::finish_despite_fifos([&] { return run_versioner(settings); },
                                                  { site / "fifo/files_client.txt" });
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().chain(), c.error);
        EXPECT_EQ(read_file(release() / "keep.txt"), "kept");
    }
}

// Gives two copies of one earlier release as sources and damages the same object in the first or
// in both. A damaged object in one source must not keep an intact one in the next from being used.
TEST_F(PublishWithPrevious, AnObjectComesFromTheFirstReleaseThatHoldsItIntact)
{
    const auto pristine = site / "pristine";
    const auto second = site / "second";
    publish_previous(pristine);
    publish_reference();
    const auto damaged = object_of(pristine, "Maps/a.unr");
    // Flips one bit in the middle and keeps the size, so the damage shows in the hash only.
    auto flip = [](const std::filesystem::path& object) {
        auto bytes = read_file(object);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(object, bytes);
    };
    struct Case {
        const char* reason;
        bool second_damaged;
        std::uint64_t rejected;
    };
    const Case cases[] = {
        { "damaged in the first, intact in the second", false, 0 },
        { "damaged in both: compressed again, counted once", true, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        restore_previous(pristine);
        std::filesystem::remove_all(second);
        std::filesystem::copy(pristine, second, std::filesystem::copy_options::recursive);
        // previous() stands first in the list passed below, so the damaged copy is met before the
        // intact one.
        flip(previous() / damaged);
        if (c.second_damaged)
            flip(second / damaged);

        auto summary = run_versioner(config_from({ previous(), second }, release()));
        ASSERT_TRUE(summary) << summary.error().chain();
        expect_same_release(release(), reference());
        // 7 - 1 - 0 = 6 when the second copy serves, and 7 - 1 - 1 = 5 when the object has to be
        // made again.
        EXPECT_EQ(summary->objects_reused, objects_of(release()).size() - 1 - c.rejected);
        // An object counts as rejected when no source could supply it. Damage in both copies is
        // still one object, and damage that the second copy made up for is none.
        EXPECT_EQ(summary->previous_objects_rejected, c.rejected);
    }
}

// Patches from the contents that earlier releases held to the new ones.
class PublishPatches : public PublishWithPrevious {
protected:
    std::filesystem::path version(int number) const { return site / ("v" + std::to_string(number)); }

    // Publishes like the other helpers, and also keeps each content the client holds at that
    // moment. Tests with patches have to publish through this method, because apply needs the
    // content a patch starts from.
    Result<VersionerSummary> publish(const std::filesystem::path& out, std::vector<std::filesystem::path> previous,
                                     std::size_t workers = 2)
    {
        auto settings = config_from(std::move(previous), out);
        settings.workers = workers;
        auto summary = run_versioner(settings);
        // Every content the client held, for the patches to be applied to.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(client.path()))
            if (entry.is_regular_file()) {
                // Keyed by hash, the way a patch line names its source. The walk takes in files
                // that are not published as well, which costs memory but does no harm. It has to
                // happen before the test changes the client again.
                auto content = read_file(entry.path());
                contents[test::blake3_hex(content)] = std::move(content);
            }
        return summary;
    }

    void change(const std::string& path, std::size_t at, const std::string& bytes)
    {
        // Overwrites as many bytes as it is given, so the file keeps its size as long as the range
        // lies within it. A position past the end would throw.
        auto content = read_file(client / path);
        content.replace(at, bytes.size(), bytes);
        write_file(client / path, content);
    }

    // Reads the list of patches of a release. A list that cannot be parsed is recorded as a
    // failure and comes back empty.
    static std::vector<PatchEntry> patch_list(const std::filesystem::path& release)
    {
        auto entries = parse_patch_list(read_file(release / "files_patches.txt"));
        if (!entries)
            ADD_FAILURE() << entries.error().chain();
        return entries.value_or(std::vector<PatchEntry> {});
    }

    // Applies the line's patch to the content it starts from.
    std::string apply(const std::filesystem::path& release, const PatchEntry& line)
    {
        // A patch must start from a content that was published before. A source hash that publish
        // has not seen is a failure of its own, and there is nothing to apply the patch to.
        if (!contents.contains(line.from_hash)) {
            ADD_FAILURE() << "no earlier content " << line.from_hash;
            return {};
        }
        write_file(scratch / "base", contents.at(line.from_hash));
        // The result of an earlier call goes first, so that it cannot be mistaken for the result
        // of this one.
        std::filesystem::remove(scratch / "result");
        auto applied = apply_patch_file(scratch / "base", release / line.patch, scratch / "result", line.to_size);
        if (!applied)
            ADD_FAILURE() << applied.error().chain();
        return applied ? read_file(scratch / "result") : std::string();
    }

    // Contents by their BLAKE3 hash, gathered over all publishes of a test.
    std::map<std::string, std::string> contents;
};

// Publishes three versions and checks which files get a patch, that each patch rebuilds the new
// content exactly, and that the rest of the release is the same as without patches.
TEST_F(PublishPatches, EachChangedFileGetsAPatchFromEachEarlierContent)
{
    // Random bytes do not compress, so the object is about as long as the file. It is later
    // replaced by other random bytes, which leaves a patch nothing to build on.
    write_file(client / "Maps/noise.unr", test::random_bytes(100'000, 20));
    // 3,500 random bytes give an object just above that size, still below 4,096. The file is there
    // for the lower limit on objects worth a patch.
    write_file(client / "Maps/small.unr", test::random_bytes(3'500, 22));
    ASSERT_TRUE(publish(version(1), {}));
    // Taken now, since the file is about to change. These hashes are the sources the patch list
    // has to name later.
    const auto l2_first = test::blake3_hex(read_file(client / "system_en/l2.exe"));
    const auto a_first = test::blake3_hex(read_file(client / "Maps/a.unr"));

    change("system_en/l2.exe", 200'000, test::random_bytes(100, 30));
    auto second = publish(version(2), { version(1) });
    ASSERT_TRUE(second) << second.error().chain();
    // Only system_en/l2.exe differs from the first version, and the list of sources holds one
    // release, so there is one patch.
    EXPECT_EQ(second->patches_made, 1u);
    const auto l2_second = test::blake3_hex(read_file(client / "system_en/l2.exe"));

    // Moved within the file, not only replaced.
    auto l2 = read_file(client / "system_en/l2.exe");
    // Shifts everything after byte 50,000 by 1,000 bytes. A comparison at equal offsets would find
    // nothing in common from there on, while a good patch still finds the old bytes.
    l2.insert(50'000, test::random_bytes(1000, 31));
    write_file(client / "system_en/l2.exe", l2);
    change("Maps/a.unr", 10'000, "changed");
    // No patch: its object is below 4 KiB, however little changed.
    change("Maps/small.unr", 1'000, "changed");
    // No patch: nothing of the earlier content helps, so the patch is about
    // as long as the object.
    write_file(client / "Maps/noise.unr", test::random_bytes(100'000, 21));
    change("Textures/t/deep.utx", 0, "changed");
    write_file(client / "Maps/x.older", "changed");

    // The same release whatever the number of workers.
    auto third = publish(version(3), { version(2), version(1) }, 1);
    ASSERT_TRUE(third) << third.error().chain();
    // The same sources in the same order, but four workers in place of one. The comparison below
    // covers patches and their list byte for byte.
    auto third_again = publish(site / "v3-four-workers", { version(2), version(1) }, 4);
    ASSERT_TRUE(third_again) << third_again.error().chain();
    expect_same_release(site / "v3-four-workers", version(3));

    // One line for each earlier content of a changed file: a.unr's was the
    // same in both earlier releases.
    const auto lines = patch_list(version(3));
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& line : lines)
        sources.emplace_back(line.path, line.from_hash);
    // Three lines: system_en/l2.exe had two earlier contents and Maps/a.unr had one.
    // Maps/copy_of_a.unr is missing because it did not change.
    auto expected = std::vector<std::pair<std::string, std::string>> {
        { "Maps/a.unr", a_first },
        { "system_en/l2.exe", l2_first },
        { "system_en/l2.exe", l2_second },
    };
    // The two lines of system_en/l2.exe are ordered by their hashes, which are not known when the
    // test is written. Sorting gives the order the list must have.
    std::ranges::sort(expected);
    EXPECT_EQ(sources, expected);

    std::uint64_t patch_bytes = 0;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.path + " from " + line.from_hash);
        const auto patch = read_file(version(3) / line.patch);
        EXPECT_EQ(line.patch_size, patch.size());
        EXPECT_EQ(line.patch_hash, test::blake3_hex(patch));
        EXPECT_EQ(line.from_size, contents[line.from_hash].size());
        const auto content = read_file(client / line.path);
        EXPECT_EQ(line.to_hash, test::blake3_hex(content));
        EXPECT_EQ(line.to_size, content.size());
        // Compared as a bool, so that a mismatch does not print hundreds of kilobytes.
        EXPECT_TRUE(apply(version(3), line) == content);
        const auto object_size = std::filesystem::file_size(version(3) / object_of(version(3), line.path));
        // A patch here has to be shorter than half the object it stands in for, which shows that
        // it carries the change and not the whole file.
        EXPECT_LT(line.patch_size * 2, object_size);
        std::cout << line.path << ": patch " << line.patch_size << " bytes, object " << object_size << " bytes\n";
        patch_bytes += line.patch_size;
    }
    EXPECT_EQ(third->patches_made, lines.size());
    EXPECT_EQ(third->patch_bytes, patch_bytes);

    // The signed index pins the list.
    const auto index_bytes = read_file(version(3) / "files.txt");
    // The list of patches is tied to the signature through the index, which holds its name, size
    // and hash. A changed list would no longer match.
    auto index = parse_main_index(std::as_bytes(std::span(index_bytes)));
    ASSERT_TRUE(index) << index.error().chain();
    ASSERT_TRUE(index->patches);
    const auto list_bytes = read_file(version(3) / "files_patches.txt");
    EXPECT_EQ(index->patches->list, content_name(list_bytes));
    EXPECT_EQ(read_file(version(3) / index->patches->list), list_bytes);
    EXPECT_EQ(index->patches->size, std::filesystem::file_size(version(3) / "files_patches.txt"));
    EXPECT_EQ(index->patches->hash, test::blake3_hex(read_file(version(3) / "files_patches.txt")));

    // Beside the patches, the release a full publish writes; no scratch file
    // is left.
    ASSERT_TRUE(publish(reference(), {}));
    // The manifests must not depend on whether patches were made, so a reader that knows nothing
    // of patches sees an ordinary release.
    for (const auto* manifest : { "files_client.txt", "files_system.txt" })
        EXPECT_EQ(read_file(version(3) / manifest), read_file(reference() / manifest)) << manifest;
    // Starts with the name of the list itself, which lies beside the objects too. What is left
    // after taking these names away must be the objects and manifests of a full publish.
    std::set<std::filesystem::path> patches { index->patches->list };
    for (const auto& line : lines)
        patches.insert(line.patch);
    std::vector<std::filesystem::path> without_patches;
    // files_below gives paths relative to versionado, while the patch lines count from the release
    // folder, so the folder is put back in front before the lookup.
    for (const auto& file : files_below(version(3) / "versionado"))
        if (!patches.contains("versionado" / file))
            without_patches.push_back(file);
    EXPECT_EQ(without_patches, files_below(reference() / "versionado"));
    EXPECT_TRUE(std::filesystem::is_empty(version(3) / "versionado/.staging"));
}

// A patch needs the old content, which has to be unpacked from an earlier release. When none of
// them holds it intact, the file goes without a patch and the run still succeeds. Maps/a.unr,
// whose earlier object stays good, gets its patch in each case.
TEST_F(PublishPatches, AnEarlierContentNoReleaseHoldsIntactGivesNoPatch)
{
    ASSERT_TRUE(publish(version(1), {}));
    const auto pristine = site / "pristine";
    std::filesystem::copy(version(1), pristine, std::filesystem::copy_options::recursive);
    const auto earlier = object_of(pristine, "system_en/l2.exe");
    // The client is changed once, before the loop. The cases differ only in the state of the
    // earlier release, and the content of version 1 is already stored for apply.
    change("system_en/l2.exe", 200'000, "changed");
    change("Maps/a.unr", 10'000, "changed");

    // As long as system_en/l2.exe, so the wrong object unpacks to the expected size and only its
    // content gives it away.
    const auto other_content = test::random_bytes(400'000, 5);
    struct Case {
        const char* reason;
        std::function<void(const std::filesystem::path& release)> damage;
        // Whether the second release listed holds it intact.
        bool intact_copy;
    };
    const Case cases[] = {
        { "a flipped byte", [&](const std::filesystem::path& release) {
              auto bytes = read_file(release / earlier);
              bytes[bytes.size() / 2] ^= 0x01;
              write_file(release / earlier, bytes);
          }, false },
        { "truncated", [&](const std::filesystem::path& release) {
              std::filesystem::resize_file(release / earlier, std::filesystem::file_size(release / earlier) / 2);
          }, false },
        { "missing", [&](const std::filesystem::path& release) { std::filesystem::remove(release / earlier); },
          false },
        { "a FIFO in its place, never waited on", [&](const std::filesystem::path& release) {
              std::filesystem::remove(release / earlier);
              test::make_fifo(release / earlier);
          }, false },
        { "another file's object, its line changed to match", [&](const std::filesystem::path& release) {
              // Makes the manifest agree with the exchanged object, so neither the object's size
              // nor its hash gives the exchange away.
              auto entries = read_manifest(release / "files_client.txt");
              for (auto& entry : entries)
                  if (entry.object == earlier) {
                      const auto bytes = test::zstd_compress(other_content, 9);
                      write_file(release / earlier, bytes);
                      entry.object_size = bytes.size();
                      entry.object_hash = test::blake3_hex(bytes);
                  }
              ASSERT_TRUE(write_jsonl_manifest(release / "files_client.txt", entries));
          }, false },
        { "damaged in the first release listed, intact in the second", [&](const std::filesystem::path& release) {
              std::filesystem::remove(release / earlier);
          }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove_all(version(1));
        std::filesystem::copy(pristine, version(1), std::filesystem::copy_options::recursive);
        c.damage(version(1));
        // The damaged release comes first. With the pristine copy behind it, the old content has
        // to be found in the second one.
        std::vector<std::filesystem::path> previous { version(1) };
        if (c.intact_copy)
            previous.push_back(pristine);

        auto summary = test::finish_despite_fifos([&] { return publish(release(), previous); },
                                                  { version(1) / earlier });
        ASSERT_TRUE(summary) << summary.error().chain();
        std::vector<std::string> patched;
        for (const auto& line : patch_list(release())) {
            patched.push_back(line.path);
            EXPECT_TRUE(apply(release(), line) == read_file(client / line.path)) << line.path;
        }
        // Maps/a.unr is expected in both lists; system_en/l2.exe joins it only where an intact
        // copy exists.
        const auto expected = c.intact_copy ? std::vector<std::string> { "Maps/a.unr", "system_en/l2.exe" }
                                            : std::vector<std::string> { "Maps/a.unr" };
        EXPECT_EQ(patched, expected);
        EXPECT_TRUE(std::filesystem::is_empty(release() / "versionado/.staging"));
    }
}

// Patches depend on the contents alone: a release compressed otherwise gives
// no object but its contents still serve.
TEST_F(PublishPatches, AReleaseCompressedOtherwiseStillGivesPatches)
{
    // Published through the method of this fixture and not through publish_previous, so that the
    // contents are stored for apply and no file is changed yet.
    ASSERT_TRUE(publish(previous(), {}));
    edit_previous_manifest([&](ManifestEntry& entry) {
        replace_previous_object(entry, test::zstd_compress(read_file(client / entry.path), 3));
    });
    change("system_en/l2.exe", 200'000, "changed");

    auto summary = publish(release(), { previous() });
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->previous_releases_compressed_otherwise, 1u);
    // No object can be taken, while the test below still expects a patch. Objects depend on the
    // compressed bytes, patches on what the objects unpack to.
    EXPECT_EQ(summary->objects_reused, 0u);
    const auto lines = patch_list(release());
    // Stops here if the count is wrong, because the following lines read the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path, "system_en/l2.exe");
    EXPECT_TRUE(apply(release(), lines[0]) == read_file(client / "system_en/l2.exe"));
}

// Large enough for several blocks of the encoder, half of it compressible.
std::string object_source() { return test::random_bytes(3 << 20, 9) + std::string(1 << 20, 'z'); }

// The frame written in blocks has to equal the one the test helper makes of the whole content at
// level 9, and nothing may remain in the staging folder.
TEST(CompressToObject, WritesALevelNineFrameThroughTheStagingFolder)
{
    TempDir store;
    write_file(store / "source.bin", object_source());
    // The name does not come from the content. compress_to_object writes to the path it is given
    // and does not compare it with a hash.
    const auto object = store / "versionado/ab/abcd.zst";

    auto compressed = compress_to_object(store / "source.bin", object);
    ASSERT_TRUE(compressed) << compressed.error().chain();
    EXPECT_EQ(read_file(object), test::zstd_compress(read_file(store / "source.bin"), 9));
    EXPECT_TRUE(std::filesystem::is_empty(store / "versionado/.staging"));
}

TEST(CompressToObject, KeepsAnObjectWrittenMeanwhile)
{
    TempDir store;
    write_file(store / "source.bin", object_source());
    const auto object = store / "versionado/ab/abcd.zst";
    // Stands for another worker that finished the same object first. Its odd content makes it
    // visible which of the two files stays.
    write_file(object, "already there");

    auto compressed = compress_to_object(store / "source.bin", object);
    // Finding the object in place counts as success, and the new frame is dropped from the staging
    // folder.
    ASSERT_TRUE(compressed) << compressed.error().chain();
    EXPECT_EQ(read_file(object), "already there");
    EXPECT_TRUE(std::filesystem::is_empty(store / "versionado/.staging"));

    // What a manifest records is the object that stays.
    auto encoded = encode_object_file(store / "source.bin", object);
    ASSERT_TRUE(encoded) << encoded.error().chain();
    EXPECT_EQ(read_file(object), "already there");
    // 13 bytes, the length of the text already there, and not the size of the frame that was just
    // made. A manifest with the size of the dropped frame would describe a file that is not on
    // disk.
    EXPECT_EQ(encoded->size, std::string("already there").size());
    EXPECT_EQ(encoded->hash, test::blake3_hex("already there"));
}

TEST(EncodeObjectFile, ReportsTheSizeAndDigestOfTheBytesWritten)
{
    TempDir store;
    write_file(store / "source.bin", object_source());

    // Size and digest are reported by the encoder and then compared with the file as read back
    // from disk.
    auto encoded = encode_object_file(store / "source.bin", store / "versionado/cd/cdef.zst");
    ASSERT_TRUE(encoded) << encoded.error().chain();
    const auto bytes = read_file(store / "versionado/cd/cdef.zst");
    EXPECT_EQ(encoded->size, bytes.size());
    EXPECT_EQ(encoded->hash, test::blake3_hex(bytes));

    // The same, written nowhere.
    auto digest = encoded_digest(store / "source.bin");
    // encoded_digest takes no object path, and its result has to equal that of the object. This
    // allows an object to be proved by compressing without writing one.
    ASSERT_TRUE(digest) << digest.error().chain();
    EXPECT_EQ(digest->size, bytes.size());
    EXPECT_EQ(digest->hash, test::blake3_hex(bytes));
}

TEST(CompressToObject, Failures)
{
    TempDir store;
    write_file(store / "source.bin", "x");
    struct Case {
        std::filesystem::path source;
        std::filesystem::path object;
        std::string error;
    };
    // The first path has no folder at all and the second has one but none above it, so both fail
    // on the object path. The third has a good path and fails on its source.
    const Case cases[] = {
        { store / "source.bin", "abcd.zst", "object path has no parent: abcd.zst" },
        { store / "source.bin", "ab/abcd.zst", "invalid object path ab/abcd.zst" },
        { store / "missing.bin", store / "versionado/ab/abcd.zst",
          "failed to stat " + (store / "missing.bin").string() + ": No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto result = compress_to_object(c.source, c.object);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), c.error);
    }
    // is_empty throws for a folder that does not exist, so this also shows that the staging folder
    // is made before the missing source is noticed, and that nothing is left in it.
    EXPECT_TRUE(std::filesystem::is_empty(store / "versionado/.staging"));
}

// Parses the index of a release for tests that look at its fields. A failure is recorded and gives
// a default index. The signature is not checked here.
MainIndex read_index(const std::filesystem::path& release)
{
    const auto bytes = read_file(release / "files.txt");
    auto index = parse_main_index(std::as_bytes(std::span(bytes)));
    if (!index)
        ADD_FAILURE() << index.error().chain();
    return index.value_or(MainIndex {});
}

// The public key in hex, as manifests of keys and messages write it. The seed has to be a full
// 32-byte hex value, since the result of parsing is used without a check.
std::string public_key_text(const char* seed) { return to_hex(public_key_of_seed(*parse_hex_32(seed))); }

// RFC 8032's third test seed: a key of nobody's launchers.
constexpr const char* legacy_seed_hex = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

// The index carries two signature files. files.txt.signatures names the key with each signature
// and is signed by the release key; files.txt.sig holds a signature alone and may come from a
// separate legacy seed.
TEST_F(Publisher, SignsTheIndexForReleaseKeysAndForOlderLaunchers)
{
    struct Case {
        const char* reason;
        const char* legacy_seed; // nullptr: unset
        const char* signs_sig;
    };
    // signs_sig names the seed expected behind files.txt.sig: the release seed when no legacy seed
    // is given, the legacy one otherwise.
    const Case cases[] = {
        { "no legacy seed: the release key signs both", nullptr, seed_hex },
        { "the legacy seed signs what older launchers read", legacy_seed_hex, legacy_seed_hex },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.legacy_seed)
            ::setenv(legacy_signing_seed_variable, c.legacy_seed, 1);
        // The variable is removed right after the run and before the first ASSERT, because a
        // failing ASSERT leaves the test at once and the legacy seed would then sign the releases
        // of later tests.
        auto summary = run_versioner(config());
        ::unsetenv(legacy_signing_seed_variable);
        ASSERT_TRUE(summary) << summary.error().chain();

        const auto index = read_file(release() / "files.txt");
        const auto index_bytes = std::as_bytes(std::span(index));
        auto lines = parse_key_signatures(read_file(release() / "files.txt.signatures"));
        ASSERT_TRUE(lines) << lines.error().chain();
        // One line even with a legacy seed: that seed signs files.txt.sig alone and does not
        // appear in this list.
        ASSERT_EQ(lines->size(), 1u);
        EXPECT_EQ(lines->front().key, expected_public_key());
        EXPECT_TRUE(verify_signature(index_bytes, lines->front().signature, public_key_of_seed(*parse_hex_32(seed_hex))));
        const auto sig = read_file(release() / "files.txt.sig");
        EXPECT_TRUE(verify_signature(index_bytes, sig, public_key_of_seed(*parse_hex_32(c.signs_sig))));
        EXPECT_EQ(summary->public_key_hex, expected_public_key());
        EXPECT_EQ(summary->legacy_key_hex, public_key_text(c.signs_sig));
    }

    ::setenv(legacy_signing_seed_variable, "abcd", 1);
    // A legacy seed that is set but malformed is an error. It is not passed over in favour of the
    // release key.
    auto refused = run_versioner(config());
    ::unsetenv(legacy_signing_seed_variable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "invalid QUORL_LEGACY_SIGNING_SEED_HEX: expected 32-byte hex value, got 2 bytes");
    EXPECT_FALSE(std::filesystem::exists(release() / "files.txt.signatures"));
}

// A launcher refuses a release with a lower number than the one it installed. So a run reads the
// number of the release it is about to replace and goes above it, or stops if it was given one
// that is too low.
TEST_F(Publisher, ANewReleaseIsNeverNumberedBelowTheOneItFollows)
{
    // Above any time stamp: as after a clock set forward, or a number given.
    constexpr std::uint64_t high = 30'000'000'000'000'000;
    auto settings = config();
    settings.release = high;
    ASSERT_TRUE(run_versioner(settings));
    // No number is given here. The time stamp, with its 14 digits, lies far below
    // 30,000,000,000,000,000, so the number comes from the old release plus one.
    auto summary = run_versioner(config());
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(read_index(release()).release, high + 1);

    settings.release = 5;
    auto refused = run_versioner(settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "release 5 is below release 30000000000000001, which this release follows: "
                                       "launchers that installed that one would refuse it");
    // Still the old number, so the refusal came before the folder was emptied.
    EXPECT_EQ(read_index(release()).release, high + 1);

    // The highest number allowed, 2^63 - 1. It can be published, but no release can follow it by
    // counting up, so the next run has to stop.
    settings.release = max_trust_number;
    ASSERT_TRUE(run_versioner(settings));
    refused = run_versioner(config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "release 9223372036854775807 is the last number there is: publish with "
                                       "--release after a key statement with release_reset");
}

// Checks the fields launchers use to judge an index, first with the defaults and then with values
// of its own, and at last the limits of the release number and the lifetime.
TEST_F(Publisher, WritesWhatLaunchersHoldTheIndexTo)
{
    // Defaults: the stamp's time as the release number, thirty days, the
    // build's product and channel, no key statement.
    const auto before = utc_now();
    // The time of the run is not known exactly. Taking the clock before and after it gives two
    // bounds, between which the expiry must lie.
    auto summary = run_versioner(config());
    const auto after = utc_now();
    ASSERT_TRUE(summary) << summary.error().chain();
    auto index = read_index(release());
    auto digits = index.build_id;
    std::erase(digits, '-');
    // The default number is the stamp without its dash: 20260131-120500 becomes 20260131120500.
    // Later runs so get higher numbers by themselves.
    EXPECT_EQ(index.release, std::stoull(digits));
    EXPECT_EQ(summary->release, index.release);
    ASSERT_TRUE(index.expires);
    const auto expires = parse_utc_time(*index.expires);
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, before + std::chrono::days(30));
    EXPECT_LE(*expires, after + std::chrono::days(30));
    EXPECT_EQ(index.product, std::string(build_settings::product));
    EXPECT_EQ(index.channel, std::string(build_settings::channel));
    EXPECT_FALSE(index.keys);
    EXPECT_FALSE(std::filesystem::exists(release() / "keys"));

    auto settings = config();
    // Also shows that the highest number is accepted; one more is refused in the cases below.
    settings.release = max_trust_number;
    settings.expires_in = std::chrono::days(2);
    settings.product = "another game";
    settings.channel = "beta";
    summary = run_versioner(settings);
    ASSERT_TRUE(summary) << summary.error().chain();
    index = read_index(release());
    EXPECT_EQ(index.release, max_trust_number);
    // Two days from a moment shortly before this line, so at most two days from now and well over
    // one. Together the bounds rule out the default of thirty days.
    EXPECT_LE(*parse_utc_time(*index.expires), utc_now() + std::chrono::days(2));
    EXPECT_GT(*parse_utc_time(*index.expires), utc_now() + std::chrono::days(1));
    EXPECT_EQ(index.product, "another game");
    EXPECT_EQ(index.channel, "beta");

    // Refused before anything is deleted.
    write_file(release() / "keep.txt", "kept");
    struct Case {
        const char* reason;
        std::optional<std::uint64_t> release;
        int days;
        const char* error;
    };
    // max_trust_number + 1 is 2^63, which an unsigned 64-bit number still holds, so the value
    // arrives whole and is refused for its size. The lifetimes lie just outside both ends of 1 to
    // 36,500 days.
    const Case cases[] = {
        { "2^63", max_trust_number + 1, 30, "invalid release number 9223372036854775808: it must be below 2^63" },
        { "no day", std::nullopt, 0, "invalid lifetime of 0 days: it must be from 1 to 36500 days" },
        { "negative", std::nullopt, -1, "invalid lifetime of -1 days: it must be from 1 to 36500 days" },
        { "past a century", std::nullopt, 36501, "invalid lifetime of 36501 days: it must be from 1 to 36500 days" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        settings = config();
        settings.release = c.release;
        settings.expires_in = std::chrono::days(c.days);
        auto refused = run_versioner(settings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), c.error);
        EXPECT_EQ(read_file(release() / "keep.txt"), "kept");
    }
}

// The launchers' root: the test build's key (RFC 8032's second test
// vector), whose seed is public.
constexpr const char* root_seed_hex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
// A second root, for statements that move to it.
constexpr const char* second_root_seed_hex = "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42";

// Adds key statements to the client of Publisher. A statement names root keys and release keys and
// is signed by roots, so a launcher that knows one root can follow the statements to the key that
// signs releases.
class PublishWithKeyStatements : public Publisher {
protected:
    void SetUp() override
    {
        Publisher::SetUp();
        // The publisher checks statements against the root key built into the program. With
        // another built-in key these tests could not sign a first statement, so they are skipped;
        // a build without one can run them.
        const std::string_view built_in = build_settings::release_public_key_hex;
        if (!built_in.empty() && built_in != public_key_text(root_seed_hex))
            GTEST_SKIP() << "built with a root key whose seed the tests do not have";
    }

    // The defaults make a valid first statement, signed by the launchers' root and naming the
    // release key, so a case writes down only what it changes. Roots and signers are seeds and not
    // keys, as signing needs the seed.
    struct Statement {
        std::uint64_t version = 1;
        std::vector<const char*> roots { root_seed_hex };
        std::vector<const char*> signers { root_seed_hex };
        std::vector<std::string> release_keys { public_key_text(seed_hex) };
        // Worked out when the object is made, a year ahead, so the tests do not expire themselves.
        std::string expires = format_utc_time(utc_now() + std::chrono::days(365));
    };

    static std::string statement_file(const Statement& statement)
    {
        // The threshold is fixed at 1, so one signature of a root is enough. Statements that need
        // two are tested with KeyStatementSigning.
        KeyStatement fields { .version = statement.version, .expires = statement.expires, .roots = {},
                              .threshold = 1, .release_keys = statement.release_keys, .release_reset = std::nullopt };
        for (const auto* seed : statement.roots)
            fields.roots.push_back(public_key_text(seed));
        // The signatures cover this line exactly as written, so the same string is signed and put
        // into the file.
        const auto line = write_key_statement_line(fields);
        std::vector<KeySignature> signatures;
        // Signers are listed apart from roots, so a case can leave out a signature that is needed
        // or sign with a key that is not a root.
        for (const auto* seed : statement.signers)
            signatures.push_back({ public_key_text(seed), *sign_bytes(*parse_hex_32(seed), std::as_bytes(std::span(line))) });
        return write_key_statement_file(line, signatures);
    }

    // A folder of its own for each set of statements, named by file.
    std::filesystem::path statements(const std::map<std::string, Statement>& files)
    {
        // The counter goes up with each call, so a set of statements does not find files of an
        // earlier set in its folder.
        const auto folder = scratch / ("keys-" + std::to_string(++m_folders));
        std::filesystem::create_directories(folder);
        for (const auto& [name, statement] : files)
            write_file(folder / name, statement_file(statement));
        return folder;
    }

    // Statement 1 by the launchers' root, then 2 moving to the second root,
    // signed by both.
    std::filesystem::path rotation()
    {
        // Statement 2 replaces the root. The old root signs to allow the change and the new one to
        // show that its seed is at hand; the refusal cases leave out one of the two.
        return statements({
            { "1.txt", Statement {} },
            { "2.txt", Statement { .version = 2, .roots = { second_root_seed_hex },
                                   .signers = { root_seed_hex, second_root_seed_hex } } },
        });
    }

    VersionerConfig config_with(const std::filesystem::path& folder) const
    {
        auto settings = config();
        // Replaces the address of config(), since check_from serves the release from a local
        // server whose address is not known at this point.
        settings.base_url = "";
        settings.key_statements = folder;
        return settings;
    }

    Result<CheckSummary> check_from(const std::string& root_key)
    {
        // A fresh folder for each call, as for a player who has installed nothing. No earlier
        // release or statement is remembered from one call to the next.
        TempDir game;
        test::TestServer server(release());
        auto check = UpdateConfig::create(game.path(), true);
        check.base_url = server.url();
        check.public_key_hex = root_key;
        Runtime runtime(2);
        return check_and_repair(runtime, check, nullptr);
    }

private:
    int m_folders = 0;
};

// Publishes with two statements and then acts as two launchers, one with the right root and one
// with an unrelated key.
TEST_F(PublishWithKeyStatements, ServesTheStatementsThatLeadFromTheRootToTheReleaseKey)
{
    const auto folder = rotation();
    // Not statements: passed over, and not served.
    write_file(folder / "notes.txt", "root ceremony, 2026");
    // Files are taken by the exact form of their name. 01.txt has a leading zero and is not read
    // as statement 1.
    write_file(folder / "01.txt", "a copy");
    auto summary = run_versioner(config_with(folder));
    ASSERT_TRUE(summary) << summary.error().chain();
    EXPECT_EQ(summary->key_statement, 2u);
    EXPECT_EQ(read_index(release()).keys, 2u);
    EXPECT_EQ(files_below(release() / "keys"), (std::vector<std::filesystem::path> { "1.txt", "2.txt" }));
    for (const auto* name : { "1.txt", "2.txt" })
        EXPECT_EQ(read_file(release() / "keys" / name), read_file(folder / name)) << name;

    // A launcher built with the root takes the release; one built with
    // another key does not.
    auto taken = check_from(public_key_text(root_seed_hex));
    // This launcher knows the first root only. It gets from there through statement 1 to statement
    // 2, and through the release key named there to the signature of the index.
    ASSERT_TRUE(taken) << taken.error().chain();
    EXPECT_EQ(taken->files_repaired, summary->file_count);
    auto refused = check_from(public_key_text(legacy_seed_hex));
    ASSERT_FALSE(refused);
    // It passes over statements that do not name it, and no release key of
    // its own signed the release.
    EXPECT_EQ(refused.error().chain(), "files.txt signature verification failed: Ed25519 signature mismatch: no "
                                       "release key of key statement 0 signed it");
}

// A release with unusable statements would be refused by launchers, so the publisher follows the
// statements itself, from the built-in root to the latest one, before it touches the old release.
TEST_F(PublishWithKeyStatements, RefusesStatementsLaunchersWouldNotTakeBeforeDeletingAnything)
{
    const auto release_key = public_key_text(seed_hex);
    const auto other_key = public_key_text(legacy_seed_hex);
    struct Case {
        const char* reason;
        std::map<std::string, Statement> files;
        std::string error; // after "refusing the key statements in FOLDER: "
    };
    // Each case changes one thing in an otherwise valid set. The two with new roots mirror each
    // other: one lacks the old root's signature, the other the new root's own.
    const std::vector<Case> cases {
        { "the latest does not name the release key",
          { { "1.txt", Statement {} }, { "2.txt", Statement { .version = 2, .release_keys = { other_key } } } },
          "the latest key statement, 2, does not name the release key " + release_key
              + " (the key of QUORL_SIGNING_SEED_HEX)" },
        { "a gap", { { "1.txt", Statement {} }, { "3.txt", Statement { .version = 3 } } },
          "FOLDER holds key statement 3 but not 2: statements are numbered from 1 without a gap" },
        { "no statement 1", { { "2.txt", Statement { .version = 2 } } },
          "FOLDER holds key statement 2 but not 1: statements are numbered from 1 without a gap" },
        { "the latest expired",
          { { "1.txt", Statement {} }, { "2.txt", Statement { .version = 2, .expires = "2026-01-01T00:00:00Z" } } },
          "the latest key statement, 2, expired on 2026-01-01T00:00:00Z: sign a new one first" },
        { "the first not signed by the launchers' root",
          { { "1.txt", Statement { .roots = { second_root_seed_hex }, .signers = { second_root_seed_hex } } } },
          "launchers built with the root key " + public_key_text(root_seed_hex)
              + " would take none of these statements" },
        { "new roots without the old ones' signature",
          { { "1.txt", Statement {} },
            { "2.txt", Statement { .version = 2, .roots = { second_root_seed_hex }, .signers = { second_root_seed_hex } } } },
          "key statement 2 would be refused: key statement 2 is signed by 0 of the 1 roots of statement 1 it needs" },
        { "new roots without their own signature",
          { { "1.txt", Statement {} },
            { "2.txt", Statement { .version = 2, .roots = { second_root_seed_hex }, .signers = { root_seed_hex } } } },
          "key statement 2 would be refused: key statement 2 is signed by 0 of the 1 of its own roots it needs" },
        { "a file named for another version", { { "1.txt", Statement { .version = 2 } } },
          "FOLDER/1.txt holds key statement 2, not 1" },
        { "an empty folder", {}, "no key statement" },
    };
    write_file(release() / "keep.txt", "kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto folder = statements(c.files);
        auto refused = run_versioner(config_with(folder));
        ASSERT_FALSE(refused);
        auto expected = "refusing the key statements in FOLDER: " + c.error;
        // Puts the real path in place of each FOLDER in the message, which some cases hold twice.
        // The loop ends when none is left, which requires that the path itself does not contain
        // the word.
        for (std::size_t at; (at = expected.find("FOLDER")) != std::string::npos;)
            expected.replace(at, 6, folder.string());
        EXPECT_EQ(refused.error().chain(), expected);
        EXPECT_EQ(read_file(release() / "keep.txt"), "kept");
    }
}

// Signing again renews a release without the client's files: it rewrites the index and its
// signatures and leaves the rest. The test then raises the number and adds a statement, and ends
// with requests that must change nothing.
TEST_F(PublishWithKeyStatements, ResignChangesOnlyTheExpiryAndTheSignatures)
{
    const auto folder = rotation();
    auto settings = config_with(folder);
    // A short lifetime, so that the sixty days given later are clearly longer and the new expiry
    // cannot be mistaken for the old one.
    settings.expires_in = std::chrono::days(1);
    ASSERT_TRUE(run_versioner(settings));
    std::map<std::filesystem::path, std::string> before;
    for (const auto& file : files_below(release()))
        before[file] = read_file(release() / file);
    const auto old_index = read_index(release());

    auto resigned = resign_release({ .release_root = release(), .expires_in = std::chrono::days(60) });
    ASSERT_TRUE(resigned) << resigned.error().chain();
    auto index = read_index(release());
    EXPECT_EQ(index.expires, resigned->expires);
    EXPECT_GT(*parse_utc_time(*index.expires), utc_now() + std::chrono::days(59));
    EXPECT_EQ(index.release, old_index.release);
    EXPECT_EQ(index.keys, 2u);
    // With the old expiry put back, the new index has to equal the old file byte for byte. This
    // covers the fields not checked one by one, the build stamp among them.
    auto unchanged = index;
    unchanged.expires = old_index.expires;
    EXPECT_EQ(write_main_index(unchanged), before["files.txt"]);
    // Every other file as it was, and no temporary name left.
    for (const auto& file : files_below(release())) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(before.contains(file));
        // Skips the index and its two signature files, which are meant to change. files_client.txt
        // does not match, as it has an underscore where these have a dot.
        if (file.string().starts_with("files.txt"))
            continue;
        EXPECT_EQ(read_file(release() / file), before[file]);
    }
    // Each file present now was there before, and the counts agree, so none has disappeared
    // either.
    EXPECT_EQ(files_below(release()).size(), before.size());
    const auto index_text = read_file(release() / "files.txt");
    auto lines = parse_key_signatures(read_file(release() / "files.txt.signatures"));
    ASSERT_TRUE(lines);
    const std::vector<std::string> keys { public_key_text(seed_hex) };
    EXPECT_EQ(count_verified_keys(std::as_bytes(std::span(index_text)), *lines, keys), 1u);
    EXPECT_TRUE(verify_signature(std::as_bytes(std::span(index_text)), read_file(release() / "files.txt.sig"),
                                 public_key_of_seed(*parse_hex_32(seed_hex))));
    auto taken = check_from(public_key_text(root_seed_hex));
    ASSERT_TRUE(taken) << taken.error().chain();

    const auto resigned_index = read_file(release() / "files.txt");
    // One below the release's own number. The index must stay as it was, since launchers that
    // installed the release would refuse the lower number.
    auto lower = resign_release({ .release_root = release(), .release = *old_index.release - 1 });
    ASSERT_FALSE(lower);
    EXPECT_EQ(read_file(release() / "files.txt"), resigned_index);
    EXPECT_EQ(lower.error().chain(), fmt::format("release {} is lower than the release's own, {}: launchers that "
                                                 "installed it would refuse it",
                                                 *old_index.release - 1, *old_index.release));

    // A new release number and a later statement, added beside the others.
    write_file(folder / "3.txt", statement_file({ .version = 3, .roots = { second_root_seed_hex },
                                                   .signers = { second_root_seed_hex } }));
    // Statement 3 is signed by the second root alone. That is enough, because statement 2 had
    // already moved the roots to it.
    resigned = resign_release({ .release_root = release(), .expires_in = std::chrono::days(30),
                                .release = *old_index.release + 1, .key_statements = folder });
    ASSERT_TRUE(resigned) << resigned.error().chain();
    index = read_index(release());
    EXPECT_EQ(index.release, *old_index.release + 1);
    EXPECT_EQ(index.keys, 3u);
    EXPECT_EQ(read_file(release() / "keys/3.txt"), read_file(folder / "3.txt"));

    // Refusals leave the release as it was.
    const auto signed_index = read_file(release() / "files.txt");
    // A valid statement 1 that differs from the served one in its expiry. Taking this folder would
    // drop statements 2 and 3.
    const auto other = statements({ { "1.txt", Statement { .expires = "2099-01-01T00:00:00Z" } } });
    struct Case {
        const char* reason;
        std::filesystem::path folder;
        const char* seed;
        std::string error;
    };
    // The second row gives no folder, so the statements the release already serves are used. They
    // name another release key than the one of the seed set for this case.
    const Case cases[] = {
        { "a folder without statements the release serves", other, seed_hex,
          "the release serves key statement 3, which " + other.string() + " does not hold" },
        { "a release key the statements do not name", {}, legacy_seed_hex,
          "refusing the key statements in " + (release() / "keys").string()
              + ": the latest key statement, 3, does not name the release key " + public_key_text(legacy_seed_hex)
              + " (the key of QUORL_SIGNING_SEED_HEX)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ::setenv(signing_seed_variable, c.seed, 1);
        // The usual seed is put back directly after the call and before the first ASSERT, so a
        // failure cannot leave the wrong one in place for the lines that follow.
        auto refused = resign_release({ .release_root = release(), .key_statements = c.folder });
        ::setenv(signing_seed_variable, seed_hex, 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), c.error);
        EXPECT_EQ(read_file(release() / "files.txt"), signed_index);
    }
    // One line break more at the end of the first file, with the other two copied as they are.
    // Served statements are compared exactly, and a difference that small is refused.
    write_file(other / "1.txt", read_file(folder / "1.txt") + "\n");
    write_file(other / "2.txt", read_file(folder / "2.txt"));
    write_file(other / "3.txt", read_file(folder / "3.txt"));
    auto refused = resign_release({ .release_root = release(), .key_statements = other });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "key statement 1 of " + other.string() + " is not the one the release serves");
}

// Raises the letters a to z and leaves digits alone. Used to write a key in a form that means the
// same number but is not accepted in a statement.
std::string in_capitals(std::string text)
{
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return text;
}

// Tests the writing of statements without a client or a release. Seeds come from files, and the
// signing seed of the environment is not used.
class KeyStatementSigning : public ::testing::Test {
protected:
    std::filesystem::path seed_file(const char* name, const std::string& content)
    {
        write_file(folder / name, content);
        return folder / name;
    }

    // Reads statement N back from its file, so the checks apply to what was written. A file that
    // cannot be parsed is recorded as a failure and gives an empty statement.
    SignedKeyStatement statement(std::uint64_t version) const
    {
        const auto text = read_file(keys() / (std::to_string(version) + ".txt"));
        auto parsed = parse_key_statement(std::as_bytes(std::span(text)));
        if (!parsed)
            ADD_FAILURE() << parsed.error().chain();
        return parsed.value_or(SignedKeyStatement {});
    }

    // Nothing here creates this folder; writing the first statement does.
    std::filesystem::path keys() const { return folder / "keys"; }

    TempDir folder;
};

// Writes two statements in a row, the second raising the number of signatures needed to two, and
// then tries requests that must leave the folder with exactly these two files.
TEST_F(KeyStatementSigning, EachStatementFollowsTheOneBeforeOrNothingIsWritten)
{
    // One seed file ends with a line break, as an editor leaves it, and the other does not. Both
    // have to be read.
    const auto root_1 = seed_file("root-1.hex", std::string(root_seed_hex) + "\n");
    const auto root_2 = seed_file("root-2.hex", second_root_seed_hex);
    const auto key_1 = public_key_text(root_seed_hex);
    const auto key_2 = public_key_text(second_root_seed_hex);
    const auto release_key = public_key_text(seed_hex);

    // The first: the seeds' keys as roots, one of them needed, a year long.
    auto written = write_next_key_statement({ .folder = keys(), .root_seed_files = { root_1 },
                                              .release_keys = { release_key } });
    // The request names no roots, no threshold and no lifetime, so the checks that follow pin the
    // defaults.
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(written->version, 1u);
    EXPECT_EQ(written->file, keys() / "1.txt");
    auto first = statement(1);
    EXPECT_EQ(first.statement.roots, std::vector<std::string> { key_1 });
    EXPECT_EQ(first.statement.threshold, 1u);
    EXPECT_EQ(first.statement.release_keys, std::vector<std::string> { release_key });
    EXPECT_GT(*parse_utc_time(first.statement.expires), utc_now() + std::chrono::days(364));
    // Starts from nothing but the root key, as a launcher does, and asks whether the first
    // statement may follow.
    EXPECT_TRUE(check_statement_successor(anchor_statement(key_1), first));

    // Two roots, both needed from now on: signed by both.
    written = write_next_key_statement({ .folder = keys(), .root_seed_files = { root_1, root_2 },
                                         .release_keys = { release_key }, .roots = { key_1, key_2 },
                                         .threshold = 2, .release_reset = 5 });
    ASSERT_TRUE(written) << written.error().chain();
    auto second = statement(2);
    // Statement 1 needs one signature of its root, and statement 2 needs two of its own roots.
    // Signing with both seeds meets the two conditions at once.
    EXPECT_TRUE(check_statement_successor(first.statement, second));
    EXPECT_EQ(second.statement.release_reset, 5u);

    struct Case {
        const char* reason;
        KeyStatementRequest request;
        std::string error;
    };
    // The latest statement asks for two signatures from here on. Each request fails for one
    // reason, and the messages tell a statement that could not follow from one that is invalid in
    // itself, and from seed files that cannot be used.
    const Case cases[] = {
        { "one root where the latest asks for two",
          { .folder = keys(), .root_seed_files = { root_1 }, .release_keys = { release_key } },
          "key statement 3 would not be taken: key statement 3 is signed by 1 of the 2 roots of statement 2 it needs" },
        { "the same root twice counts once",
          { .folder = keys(), .root_seed_files = { root_2, root_2 }, .release_keys = { release_key } },
          "key statement 3 would not be taken: key statement 3 is signed by 1 of the 2 roots of statement 2 it needs" },
        { "a threshold above the roots",
          { .folder = keys(), .root_seed_files = { root_1, root_2 }, .release_keys = { release_key }, .threshold = 3 },
          "key statement 3 would be invalid: invalid threshold 3 for 2 roots" },
        { "a release key in capitals",
          { .folder = keys(), .root_seed_files = { root_1, root_2 }, .release_keys = { in_capitals(release_key) } },
          "key statement 3 would be invalid: `release_keys` holds \"" + in_capitals(release_key)
              + "\": expected 64 lowercase hex digits" },
        { "no root seed", { .folder = keys(), .release_keys = { release_key } },
          "no root seed given: a key statement is signed by root keys" },
        { "a seed file that is not a seed",
          { .folder = keys(), .root_seed_files = { seed_file("short.hex", "abcd") }, .release_keys = { release_key } },
          "invalid seed file " + (folder / "short.hex").string() + ": expected 32-byte hex value, got 2 bytes" },
        { "a seed file far longer than a seed",
          { .folder = keys(), .root_seed_files = { seed_file("long.hex", std::string(300, 'a')) },
            .release_keys = { release_key } },
          "invalid seed file " + (folder / "long.hex").string() + ": longer than 256 bytes" },
        { "no day", { .folder = keys(), .root_seed_files = { root_1, root_2 }, .release_keys = { release_key },
                      .expires_in = std::chrono::days(0), .release_reset = std::nullopt },
          "invalid lifetime of 0 days: it must be from 1 to 36500 days" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto refused = write_next_key_statement(c.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(), c.error);
        // The same two files after each refusal: no statement 3 and no leftover of an attempt.
        EXPECT_EQ(files_below(keys()), (std::vector<std::filesystem::path> { "1.txt", "2.txt" }));
    }
}

// Signing with the seed of the environment has to give the same result as signing with the seed
// passed in directly.
TEST_F(SeedEnvironment, SignsWithTheSeedOfTheEnvironment)
{
    const std::string message = "files.txt bytes";
    auto signature = sign_bytes(std::as_bytes(std::span(message)));
    ASSERT_TRUE(signature) << signature.error().chain();
    // An Ed25519 signature has 64 bytes, which is 128 hex digits.
    EXPECT_EQ(signature->size(), 128u);
    // Ed25519 uses no random number when signing, so the same seed and message give the same
    // signature and the two can be compared directly.
    EXPECT_EQ(*signature, *sign_bytes(*parse_hex_32(seed_hex), std::as_bytes(std::span(message))));
    EXPECT_EQ(default_public_key_hex(), expected_public_key());
}

} // namespace
} // namespace quorl
