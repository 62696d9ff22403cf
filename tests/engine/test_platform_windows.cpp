// The win32 backend seen through the engine: the atomic replace (read-only and
// held-open destinations included), files hashed while others hold them open,
// the seed file's access list, last-write times and the system's error texts.

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "core/hash.hpp"
#include "format/manifest.hpp"
#include "updater/repair.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Checks the win32 backend both directly and through engine calls such as replace_file_atomic,
// hash_file and write_jsonl_manifest. Files are made in temporary folders, often put into a state
// only Windows has (read-only, opened without sharing, mapped), and then the call's result and the
// files are examined. Engine errors come in two layers, a message naming the paths and a cause
// from the system; os_text builds the text expected of that cause, for example the system's
// wording followed by " (os error 5)". Handles that block sharing must be closed before the files
// are read back or their folder is removed.
std::string os_text(int code) { return platform::system_error_text(code) + " (os error " + std::to_string(code) + ")"; }

// Owns one handle and closes it at the end of the scope, also when a failed ASSERT leaves the test
// early. Copying is ruled out because two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) { }
    ~Handle()
    {
        // CreateFileW reports failure with INVALID_HANDLE_VALUE and not with null, so that is the
        // value that means there is nothing to close.
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};

TEST(WindowsErrors, SystemTextIsTheSystemsWordingWithoutLineBreak)
{
    struct Case {
        int code;
        std::vector<std::string> wordings; // Windows' and Wine's
    };
    // The wordings are English, so the test expects a system whose messages are in English.
    const Case cases[] = {
        { 2, { "The system cannot find the file specified.", "File not found." } },
        { 5, { "Access is denied.", "Access denied." } },
        { 87, { "The parameter is incorrect.", "Invalid parameter." } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto text = platform::system_error_text(c.code);
        // The text must equal one of the wordings exactly, so a line break left at its end, as
        // Windows' own messages have, would fail the search.
        EXPECT_NE(std::ranges::find(c.wordings, text), c.wordings.end()) << text;
    }
    // The engine's operating-system errors carry it, then the code.
    EXPECT_EQ(os_error(std::error_code(5, std::system_category())).message(), os_text(5));
}

TEST(WindowsReplaceFileAtomic, ReplacesAnExistingDestination)
{
    TempDir dir;
    write_file(dir / "new", "new content");
    write_file(dir / "old", "old");
    auto replaced = replace_file_atomic(dir.path() / "new", dir.path() / "old");
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(dir / "old"), "new content");
    // The source is moved and not copied: its name must be gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(WindowsReplaceFileAtomic, FailureNamesDestinationThenSourceOverTheSystemError)
{
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* reason;
        std::filesystem::path source;
        std::filesystem::path destination;
        int code;
    };
    // Both cases leave "old", "new" and "folder" as they were, so the order of the cases does not
    // matter and one check after the loop covers them.
    const Case cases[] = {
        { "source missing", dir.path() / "absent", dir.path() / "old", ERROR_FILE_NOT_FOUND },
        { "destination is a folder", dir.path() / "new", dir.path() / "folder", ERROR_ACCESS_DENIED },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto replaced = replace_file_atomic(c.source, c.destination);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message(), "failed to atomically replace " + platform::display(c.destination)
                      + " with " + platform::display(c.source));
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(replaced.error().cause(), nullptr);
        EXPECT_EQ(replaced.error().cause()->message(), os_text(c.code));
    }
    EXPECT_EQ(read_file(dir / "old"), "old");
    EXPECT_EQ(read_file(dir / "new"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(WindowsReplaceFileAtomic, ReplacesReadOnlyAndBrieflyHeldDestinations)
{
    TempDir dir;
    const auto source = dir.path() / "new";
    const auto destination = dir.path() / "old";
    write_file(source, "new content");
    write_file(destination, "old");
    // Windows does not let a plain move replace a read-only file, so the call has to deal with the
    // attribute before the replacement can succeed.
    ASSERT_TRUE(::SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY));
    auto replaced = replace_file_atomic(source, destination);
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(destination), "new content");

    // Another program (a virus scanner, say) has it open without sharing for
    // a moment: the replacement waits for it.
    write_file(source, "newer");
    // A share mode of 0 makes other attempts to open the file fail for as long as this handle
    // lives. It is a plain HANDLE because the thread below closes it.
    HANDLE held = ::CreateFileW(destination.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The file is let go after 300 ms, so the replacement must keep trying for longer than that.
    // Giving up at the first sharing violation would fail the test.
    std::thread scanner([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(held);
    });
    replaced = replace_file_atomic(source, destination);
    // Joined before the result is checked: a failed ASSERT would otherwise destroy a thread that
    // is still joinable, which ends the whole process.
    scanner.join();
    ASSERT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(destination), "newer");
    EXPECT_FALSE(std::filesystem::exists(source));
}

TEST(WindowsReplaceFileAtomic, DestinationHeldOpenThroughoutFailsAndKeepsBothFilesAsTheyWere)
{
    TempDir dir;
    const auto source = dir.path() / "new";
    const auto destination = dir.path() / "old";
    write_file(source, "new");
    write_file(destination, "old");
    ASSERT_TRUE(::SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY));
    {
        // The handle lives only in this block. It must be closed before the destination is read
        // below, since its share mode of 0 would refuse that as well.
        Handle held(::CreateFileW(destination.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.valid());
        auto replaced = replace_file_atomic(source, destination);
        ASSERT_FALSE(replaced);
        ASSERT_NE(replaced.error().cause(), nullptr);
        const auto cause = replaced.error().cause()->message();
        // The destination is both read-only and held without sharing, so either refusal may be the
        // one reported.
        EXPECT_TRUE(cause == os_text(ERROR_SHARING_VIOLATION) || cause == os_text(ERROR_ACCESS_DENIED)) << cause;
    }
    EXPECT_EQ(read_file(source), "new");
    EXPECT_EQ(read_file(destination), "old");
    // If the call cleared the attribute to attempt the replacement, it must have set it again
    // after failing.
    EXPECT_TRUE(::GetFileAttributesW(destination.c_str()) & FILE_ATTRIBUTE_READONLY) << "its attribute too";
}

TEST(WindowsPrivateFile, OnlyTheCurrentUserIsLetIn)
{
    TempDir dir;
    const auto path = dir.path() / "seed.hex";
    const std::string secret = "0123456789abcdef";
    auto created = platform::create_private_file(path, std::as_bytes(std::span(secret)));
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_EQ(read_file(path), secret);

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    Handle token_handle(token);
    // Room for the TOKEN_USER structure and the SID stored behind it, which takes at most
    // SECURITY_MAX_SID_SIZE bytes.
    std::array<std::byte, 256> user {};
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    // The SID pointer leads into the buffer above, so that buffer has to outlive its uses in the
    // loop below.
    PSID current_user = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::array<std::byte, SECURITY_MAX_SID_SIZE> system {};
    DWORD system_size = static_cast<DWORD>(system.size());
    ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size));

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // This call returns its error code directly, hence the comparison with ERROR_SUCCESS. The list
    // it hands out is part of the descriptor and must not be used once that is freed.
    ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    // A file without any list is open to everyone, so null is the worst outcome here and not an
    // empty one.
    ASSERT_NE(dacl, nullptr);
    // Windows keeps the list as written: one entry. Wine keeps none of its
    // own: it turns the list into Unix permission bits and reads them back as
    // one entry for the owner and one for SYSTEM. Either way nobody else, no
    // Everyone, no Users, may be let in.
    bool user_has_full_access = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // Only entries that allow something can let anyone in, so other kinds are passed over.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // The SID is stored inside the entry, beginning at SidStart, so the address of that field
        // is the SID.
        PSID sid = &allowed->SidStart;
        const bool is_user = ::EqualSid(sid, current_user);
        EXPECT_TRUE(is_user || ::EqualSid(sid, system.data())) << "entry " << i << " lets someone else in";
        // FILE_ALL_ACCESS is several bits, so the masked value is compared with all of them; a
        // test for non-zero would accept read access alone. One matching entry is enough.
        user_has_full_access |= is_user && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    // An empty list would pass the loop without a single check, and it would shut out the user as
    // well.
    EXPECT_TRUE(user_has_full_access);
}

TEST(WindowsHashing, FileOpenForWritingElsewhereIsHashed)
{
    TempDir dir;
    auto path = dir.path() / "held.bin";
    write_file(path, "content");
    // Another program holds the file open for writing and lets others read,
    // write and delete it.
    Handle writer(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.valid());
    // Windows checks sharing both ways: it is not enough that the writer lets others read, the
    // opening for hashing must also allow for a handle that writes.
    auto hash = hash_file(path);
    ASSERT_TRUE(hash) << hash.error().chain();
    Blake3Hasher expected;
    // The view leaves out the literal's closing zero, so the same 7 bytes are hashed as are in the
    // file.
    expected.update(std::as_bytes(std::span(std::string_view("content"))));
    EXPECT_EQ(*hash, expected.finalize_hex());
}

TEST(WindowsHashing, FileBeingReadCanBeRenamedAndDeleted)
{
    TempDir dir;
    write_file(dir / "target.bin", "old");
    write_file(dir / "doomed.bin", "doomed");

    auto reading = platform::File::open_read(dir.path() / "target.bin");
    ASSERT_TRUE(reading) << reading.error().chain();
    // Renaming needs delete access, which Windows grants only if the handles already open share
    // it. Opening for reading therefore has to allow deletion by others.
    EXPECT_TRUE(::MoveFileExW((dir.path() / "target.bin").c_str(), (dir.path() / "moved.bin").c_str(), 0));

    auto doomed = platform::File::open_read(dir.path() / "doomed.bin");
    ASSERT_TRUE(doomed) << doomed.error().chain();
    // Only the success of the call is checked, not that the name is gone: it may stay until the
    // handle in "doomed" is closed.
    EXPECT_TRUE(::DeleteFileW((dir.path() / "doomed.bin").c_str()));

    // The open handle still reads what it opened.
    std::array<std::byte, 16> buffer {};
    auto count = reading->read(buffer);
    ASSERT_TRUE(count) << count.error().chain();
    // Read through the handle after the file was renamed: 3 of the buffer's 16 bytes are filled,
    // and only those are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *count), "old");
}

TEST(WindowsHashing, MissingFileNamesThePathOverTheSystemError)
{
    TempDir dir;
    auto path = dir.path() / "no_such_file.bin";
    auto hash = hash_file(path);
    ASSERT_FALSE(hash);
    // The same two layers as for a failed replacement: the path in the message, the system's
    // reason in the cause.
    EXPECT_EQ(hash.error().message(), "failed to open " + platform::display(path));
    ASSERT_NE(hash.error().cause(), nullptr);
    EXPECT_EQ(hash.error().cause()->message(), os_text(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsErrors, ManifestWrittenIntoAMissingFolderNamesTheFile)
{
    TempDir dir;
    auto file = dir.path() / "missing" / "files_client.txt";
    // The manifest has no entries, so the error can only come from creating the file.
    auto result = write_jsonl_manifest(file, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to create " + platform::display(file));
    ASSERT_NE(result.error().cause(), nullptr);
    // With the folder itself missing Windows reports "path not found", not the "file not found"
    // that the hashing test above gets in a folder that exists.
    EXPECT_EQ(result.error().cause()->message(), os_text(ERROR_PATH_NOT_FOUND));
}

// Takes the time in FILETIME's unit, 100 nanoseconds. A failed ASSERT in here leaves only this
// function, so the calling test goes on and compares whatever time the file has.
void set_last_write(const std::filesystem::path& path, std::uint64_t ticks_since_1601)
{
    Handle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    // The first cast keeps the low 32 bits and the shift brings down the high ones, in the order
    // of FILETIME's two fields.
    FILETIME time { static_cast<DWORD>(ticks_since_1601), static_cast<DWORD>(ticks_since_1601 >> 32) };
    // The two null pointers leave the creation and access times unchanged.
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &time));
}

TEST(WindowsMetadata, ModifiedTimeCountsNanosecondsSince1970AndZeroBefore)
{
    // From 1601 to 1970 there are 134774 days, that is 11644473600 seconds, with 10000000 ticks in
    // each.
    constexpr std::uint64_t ticks_1601_to_1970 = 116444736000000000ULL;
    struct Case {
        const char* reason;
        std::uint64_t ticks;
        std::int64_t expected_ns;
    };
    // One tick is 100 ns, so the last case's 10000000001234567 ticks after 1970 become
    // 1000000000123456700 ns. One tick before 1970 would be -100 ns and must come out as 0, not as
    // a negative number.
    const Case cases[] = {
        { "1601-01-01, the first tick", 1, 0 },
        { "one tick before 1970", ticks_1601_to_1970 - 1, 0 },
        { "1970-01-01 exactly", ticks_1601_to_1970, 0 },
        { "2001-09-09 01:46:40.1234567", ticks_1601_to_1970 + 10'000'000'001'234'567ULL,
          1'000'000'000'123'456'700LL },
    };
    TempDir dir;
    auto path = dir.path() / "dated.bin";
    write_file(path, "12345");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        set_last_write(path, c.ticks);
        auto metadata = platform::file_metadata(path);
        ASSERT_TRUE(metadata) << metadata.error().chain();
        EXPECT_EQ(metadata->modified_ns, c.expected_ns);
        EXPECT_EQ(metadata->size, 5u);
        EXPECT_TRUE(metadata->is_regular_file);
        EXPECT_FALSE(metadata->is_directory);
    }

    // A folder must be accepted as well, and described as one, rather than fail to open.
    auto folder = platform::file_metadata(dir.path());
    ASSERT_TRUE(folder) << folder.error().chain();
    EXPECT_TRUE(folder->is_directory);
    EXPECT_FALSE(folder->is_regular_file);
}

// CreateHardLinkW: a second name for the same file; a taken name is kept.
TEST(WindowsCreateHardLink, NamesTheSameFileOrFails)
{
    TempDir dir;
    write_file(dir / "object", "object");
    auto linked = platform::create_hard_link(dir / "object", dir / "second");
    ASSERT_TRUE(linked) << linked.error().chain();
    EXPECT_TRUE(std::filesystem::equivalent(dir / "object", dir / "second"));
    // What is written through one name is read through the other. (MinGW's
    // hard_link_count always says 1.)
    std::ofstream(dir / "second", std::ios::app | std::ios::binary) << "+";
    EXPECT_EQ(read_file(dir / "object"), "object+");

    write_file(dir / "other", "other");
    // Unlike in the POSIX test, the source here is a different file, so a replaced name would show
    // up as "other" in the check below.
    EXPECT_FALSE(platform::create_hard_link(dir / "other", dir / "second"));
    EXPECT_FALSE(platform::create_hard_link(dir / "absent", dir / "third"));
    EXPECT_EQ(read_file(dir / "second"), "object+");
    EXPECT_FALSE(std::filesystem::exists(dir / "third"));
}

// CopyFileW: a file of its own, whatever is written to either later; a taken
// name is kept.
TEST(WindowsCopyFile, GivesAFileOfItsOwnOrFails)
{
    TempDir dir;
    write_file(dir / "object", "object");
    auto copied = platform::copy_file(dir / "object", dir / "copy");
    ASSERT_TRUE(copied) << copied.error().chain();
    // The stream is a temporary and is closed at the end of this statement, so the added byte is
    // in the file before it is read back.
    std::ofstream(dir / "object", std::ios::app | std::ios::binary) << "+";
    EXPECT_EQ(read_file(dir / "copy"), "object");
    EXPECT_EQ(read_file(dir / "object"), "object+");

    write_file(dir / "taken", "kept");
    EXPECT_FALSE(platform::copy_file(dir / "object", dir / "taken"));
    EXPECT_EQ(read_file(dir / "taken"), "kept");
    // The failed copy must not leave an empty target behind, which the next line checks.
    EXPECT_FALSE(platform::copy_file(dir / "absent", dir / "third"));
    EXPECT_FALSE(std::filesystem::exists(dir / "third"));
}

// Copies by length, so zero bytes in the random content are kept and the string does not depend on
// the mapping.
std::string text_of(std::span<const std::byte> bytes) { return { reinterpret_cast<const char*>(bytes.data()), bytes.size() }; }

// A file seen as memory: read in place, written to exactly the size asked
// for, and free to be replaced once closed (Windows refuses to replace a
// mapped file, which is why a patch's output is closed before its rename).
TEST(WindowsMappedFile, ReadsAndWritesInPlaceAndLetsGoOnceClosed)
{
    TempDir dir;
    const auto content = test::random_bytes(1 << 20, 7);
    write_file(dir / "file", content);
    write_file(dir / "empty", "");
    write_file(dir / "longer", std::string(10000, 'x'));

    // This mapping stays open through the writes below and is closed only just before its file is
    // replaced.
    auto read = platform::MappedFile::map_read(dir / "file");
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(text_of(read->bytes()), content);
    EXPECT_TRUE(read->writable().empty());
    // Windows cannot make a mapping of an empty file, so this case needs a way of its own and must
    // still succeed, with an empty view.
    auto empty = platform::MappedFile::map_read(dir / "empty");
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_FALSE(platform::MappedFile::map_read(dir / "absent"));
    EXPECT_FALSE(platform::MappedFile::map_read(dir.path()));

    // The file shrinks from 10000 bytes to 3000 and then to 0. The second pass covers truncating
    // to nothing, where there is no memory to map.
    for (std::size_t size : { std::size_t { 3000 }, std::size_t { 0 } }) {
        SCOPED_TRACE(size);
        auto written = platform::MappedFile::create_write(dir / "longer", size);
        ASSERT_TRUE(written) << written.error().chain();
        EXPECT_EQ(std::filesystem::file_size(dir / "longer"), size);
        const auto bytes = test::random_bytes(size, 8);
        // Fatal, because the copy below writes exactly this many bytes into the view.
        ASSERT_EQ(written->writable().size(), size);
        std::ranges::copy(std::as_bytes(std::span(bytes)), written->writable().begin());
        auto closed = written->close();
        EXPECT_TRUE(closed) << closed.error().chain();
        EXPECT_EQ(read_file(dir / "longer"), bytes);
    }

    // The mapping is a temporary, so it is let go at the end of the statement without a call to
    // close. Nothing was written, so the file holds five zero bytes.
    ASSERT_TRUE(platform::MappedFile::create_write(dir / "next", 5));
    // The replacement below would be refused while "file" is still mapped, so this has to come
    // first.
    auto closed = read->close();
    EXPECT_TRUE(closed) << closed.error().chain();
    auto replaced = platform::move_replace(dir / "next", dir / "file");
    EXPECT_TRUE(replaced) << replaced.error().chain();
    EXPECT_EQ(read_file(dir / "file"), std::string(5, '\0'));
    EXPECT_FALSE(platform::MappedFile::create_write(dir / "absent/file", 10));
}

// "Busy" only when another check holds the lock. A folder where the lock
// cannot be made at all (here a folder in its place, which Windows and Wine
// both refuse with "access denied" whoever runs the test, as they refuse a
// folder the player may not write) is an error that says so, after a short
// wait for a lock file that is only being deleted.
TEST(WindowsFolderLock, HeldIsBusyAndDeniedIsAnError)
{
    struct Case {
        const char* reason;
        // Puts the folder into the state the case needs. It is empty for the free folder, and
        // calling an empty std::function throws, hence the test in the loop.
        std::function<void(const std::filesystem::path& folder)> prepare;
        // What try_acquire gives: a lock, none (busy), or this error.
        enum class Outcome { acquired, busy, error } outcome;
        int code = 0;
    };
    // Declared outside the cases so that the lock taken in a preparation is still held when
    // try_acquire is called in the loop.
    std::optional<platform::FolderLock> holder;
    const Case cases[] = {
        { "a free folder", {}, Case::Outcome::acquired },
        { "another check holds it",
          [&](const std::filesystem::path& folder) {
              auto held = platform::FolderLock::try_acquire(folder);
              // A failure here leaves only the lambda. No lock is then held, and the busy case
              // fails in the loop.
              ASSERT_TRUE(held && *held);
              holder = std::move(*held);
          },
          Case::Outcome::busy },
        { "the lock cannot be made there",
          [](const std::filesystem::path& folder) {
              // A folder under the lock file's own name keeps the file from being opened or
              // created.
              std::filesystem::create_directory(folder / std::string(names::run_lock_file));
          },
          Case::Outcome::error, ERROR_ACCESS_DENIED },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case gets a new folder, so a lock or blocking entry from one cannot affect the
        // next.
        TempDir folder;
        if (c.prepare)
            c.prepare(folder.path());
        // The result has three outcomes: an error, a success holding a lock, and a success holding
        // nothing, which means busy. That is why the busy case first requires success and then an
        // empty optional.
        auto lock = platform::FolderLock::try_acquire(folder.path());
        switch (c.outcome) {
        case Case::Outcome::acquired:
            ASSERT_TRUE(lock) << lock.error().chain();
            EXPECT_TRUE(lock->has_value());
            break;
        case Case::Outcome::busy:
            ASSERT_TRUE(lock) << lock.error().chain();
            EXPECT_FALSE(lock->has_value());
            break;
        case Case::Outcome::error:
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message(), os_text(c.code));
            break;
        }
        // The holder outlives this pass of the loop but the folder does not, so the lock is
        // released before the folder is removed.
        holder.reset();
    }
}

} // namespace
} // namespace quorl
