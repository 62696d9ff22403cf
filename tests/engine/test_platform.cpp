// The POSIX backend's folder and file calls: links are entries of their own
// and never a way out of the folder being worked on, and the private file is
// created only where nothing is. Errors are compared with the POSIX texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "quorl/platform.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

using platform::EntryKind;
using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

// Checks the POSIX platform layer against real entries on disk: trees are built in temporary
// folders, one platform call is made, then both its result and what is left behind are examined.
// Calls that can fail return a result object, whose error chain is compared in full with the
// expected text. Many tests run a table of cases, with a trace naming the case that failed. Calls
// that might block on a FIFO run through test::finish_despite_fifos. Process-wide settings such as
// the umask, the file-size limit and the fault hook are put back before the test ends, since later
// tests share the process.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

// Asks about the entry itself. fs::status would follow the link, so a link to a file would look
// like a file and a dangling one like nothing.
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// A folder outside the tree under test, with content that must survive.
struct Outside {
    // Two levels of content, so that links can be aimed at the whole folder, at a file in it or at
    // its inner folder. write_file has to make inner itself, as nothing here does.
    Outside()
    {
        write_file(dir / "precious.txt", "precious");
        write_file(dir / "inner/deep.txt", "deep");
    }
    // Compares contents, not just existence, so a file emptied through a link is noticed too. The
    // checks are non-fatal: both files are reported and the calling loop goes on.
    void expect_intact() const
    {
        EXPECT_EQ(read_file(dir / "precious.txt"), "precious");
        EXPECT_EQ(read_file(dir / "inner/deep.txt"), "deep");
    }
    TempDir dir;
};

TEST(RemoveTree, RemovesLinksThemselvesAndNeverWhatTheyLeadTo)
{
    Outside outside;
    TempDir dir;
    struct Case {
        const char* reason;
        fs::path target; // what remove_tree is given
    };
    // Only paths are stored here. The entries are made below, and "absent" never is.
    const Case cases[] = {
        { "a link to a folder with content", dir / "folder_link" },
        { "a link to a file", dir / "file_link" },
        { "a tree holding both kinds of link", dir / "tree" },
        { "a dangling link", dir / "dangling" },
        { "nothing at all", dir / "absent" },
    };
    fs::create_directory_symlink(outside.dir.path(), dir / "folder_link");
    fs::create_symlink(outside.dir / "precious.txt", dir / "file_link");
    write_file(dir / "tree/a.txt", "a");
    write_file(dir / "tree/sub/b.txt", "b");
    // One link sits a level down and the next at the top of the tree, so the descent meets links
    // at both depths. Following either would delete files of the outside folder.
    fs::create_directory_symlink(outside.dir.path(), dir / "tree/sub/out");
    fs::create_directory_symlink(outside.dir / "inner", dir / "tree/inner");
    fs::create_symlink(outside.dir / "precious.txt", dir / "tree/precious.txt");
    // Nothing named "nowhere" is ever created, which is what leaves this link dangling.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A target that does not exist counts as removed: the "absent" case must succeed like the
        // others.
        auto removed = platform::remove_tree(c.target);
        ASSERT_TRUE(removed) << removed.error().chain();
        // Without symlink_status a dangling link that was still there would pass as gone, because
        // fs::exists on the path follows it to nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.target)));
        // Checked after each case, so that the trace names the removal that did the damage.
        outside.expect_intact();
    }
    // The cases cover everything made in this folder, so anything still here was left behind or
    // added by a removal.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ListFolder, SortsByNameAndReportsLinksAsLinks)
{
    Outside outside;
    TempDir dir;
    write_file(dir / "b.txt", "b");
    // This needs a file system that tells case apart; otherwise b.txt and B.txt would be one
    // entry.
    write_file(dir / "B.txt", "B"); // byte order: capitals first
    write_file(dir / "a/inside.txt", "not listed: one level only");
    fs::create_directory_symlink(outside.dir.path(), dir / "Z_folder_link");
    fs::create_symlink(outside.dir / "precious.txt", dir / "a_file_link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A FIFO is neither file, folder nor link, so it stands for what must be reported as
    // EntryKind::other.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    auto entries = platform::list_folder(dir.path());
    ASSERT_TRUE(entries) << entries.error().chain();
    std::vector<std::pair<std::string, EntryKind>> seen;
    // Names and kinds are gathered in the order given, without sorting, so the comparison below
    // also checks the order.
    for (const auto& entry : *entries)
        seen.emplace_back(entry.name.string(), entry.kind);
    // Order by byte value: 'B' (0x42), 'Z' (0x5A), then the small letters from 'a' (0x61). "a"
    // comes before "a_file_link" because a name sorts before a longer one that starts with it.
    const std::vector<std::pair<std::string, EntryKind>> expected {
        { "B.txt", EntryKind::file },        { "Z_folder_link", EntryKind::link }, { "a", EntryKind::folder },
        { "a_file_link", EntryKind::link },  { "b.txt", EntryKind::file },         { "dangling", EntryKind::link },
        { "pipe", EntryKind::other },
    };
    EXPECT_EQ(seen, expected);

    auto inner = platform::list_folder(dir / "a");
    ASSERT_TRUE(inner) << inner.error().chain();
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(inner->size(), 1u); // never "." or ".."
    EXPECT_EQ((*inner)[0].name, "inside.txt");
}

TEST(EntryKind, LooksAtThePathItselfWithoutFollowingLinks)
{
    Outside outside;
    TempDir dir;
    write_file(dir / "file", "f");
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(outside.dir.path(), dir / "folder_link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        // No value means that nothing is there, which is an answer and not an error.
        std::optional<EntryKind> kind;
    };
    // The last two cases differ for the system: looking up "absent" gives "no such file", while a
    // path below a regular file gives "not a directory". Both must come back as no value.
    const Case cases[] = {
        { "file", EntryKind::file },        { "folder", EntryKind::folder }, { "folder_link", EntryKind::link },
        { "dangling", EntryKind::link },    { "pipe", EntryKind::other },    { "absent", std::nullopt },
        { "file/below_a_file", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kind = platform::entry_kind(dir / c.name);
        // Two layers: the result says whether the look succeeded, and the optional inside says
        // what was found. For "absent" the first is true and the second empty.
        ASSERT_TRUE(kind) << kind.error().chain();
        EXPECT_EQ(*kind, c.kind);
    }
}

TEST(CreatePrivateFile, WritesTheContentForItsOwnerAlone)
{
    TempDir dir;
    const std::string content = "seed bytes\n";
    auto created = platform::create_private_file(dir / "seed.hex", bytes_of(content));
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_EQ(read_file(dir / "seed.hex"), content);
    // Equality, not a test of single bits: the mode must be exactly 0600, with nothing for group
    // or others.
    EXPECT_EQ(fs::status(dir / "seed.hex").permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // However permissive the process's mask.
    const mode_t saved = ::umask(0);
    // With a mask of 0 the system strips nothing from the mode asked for, so 0600 has to come from
    // the call itself; a file asked for with 0666 would show up here as 0666. The empty span also
    // checks that no content still makes a file.
    created = platform::create_private_file(dir / "empty", {});
    ::umask(saved);
    // Looked at only once the mask is back: a failed ASSERT returns from the test at once and
    // would leave the mask at 0 for the tests that follow.
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(fs::status(dir / "empty").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CreatePrivateFile, NeverReplacesOrWritesThroughWhatIsThere)
{
    TempDir dir;
    write_file(dir / "existing", "old");
    write_file(dir / "target", "target's own");
    fs::create_symlink(dir / "target", dir / "link_to_file");
    // A plain creating open would follow this link and make "planted" at its far end. The call
    // must report the link itself as already existing.
    fs::create_symlink(dir / "planted", dir / "dangling_link");
    fs::create_directory(dir / "folder");
    struct Case {
        const char* reason;
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        { "an existing file", dir / "existing", "File exists (os error 17)" },
        { "a link to a file", dir / "link_to_file", "File exists (os error 17)" },
        { "a link to where the file would be created", dir / "dangling_link", "File exists (os error 17)" },
        { "a folder", dir / "folder", "File exists (os error 17)" },
        { "a missing parent folder", dir / "missing/seed.hex", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto created = platform::create_private_file(c.path, bytes_of("new"));
        ASSERT_FALSE(created);
        // The whole chain is compared, so the system's error must arrive without anything wrapped
        // around it.
        EXPECT_EQ(created.error().chain(), c.error);
    }
    EXPECT_EQ(read_file(dir / "existing"), "old");
    EXPECT_EQ(read_file(dir / "target"), "target's own");
    // The links must still be links: replacing one by a new file would leave "target" untouched
    // and yet lose the entry.
    EXPECT_TRUE(is_link(dir / "link_to_file"));
    EXPECT_TRUE(is_link(dir / "dangling_link"));
    EXPECT_FALSE(fs::exists(dir / "planted"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    // A missing parent is an error and stays missing; making parents is the job of create_folders.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CreatePrivateFile, WriteFailureLeavesNoFile)
{
    TempDir dir;
    // A file-size limit makes the write fail part-way, as a full disk would.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write over the limit return an
    // error instead.
    auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays as it was, so that an unprivileged
    // process may raise the soft limit again afterwards.
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Of the 100 bytes only 10 fit, so the file already exists with part of its content when the
    // error comes, and the call has to remove it again.
    auto created = platform::create_private_file(dir / "seed.hex", bytes_of(std::string(100, 's')));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);

    // The limit and the signal handling are restored before this line, since a failed ASSERT
    // leaves the test and would pass both on to the next ones.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().chain(), "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "seed.hex")));
}

TEST(CreateFolders, CreatesEveryMissingParentOrExplains)
{
    TempDir dir;
    auto created = platform::create_folders(dir / "a/b/c");
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    // Asking again for a folder that exists is a success, so callers need not look first.
    created = platform::create_folders(dir / "a/b/c"); // already there
    ASSERT_TRUE(created) << created.error().chain();

    write_file(dir / "file", "f");
    struct Case {
        const char* reason;
        fs::path folder;
        std::string error;
    };
    // In the first case mkdir alone would say "File exists". The call must see that what exists is
    // no folder, and give the same error as for a file in the middle of the path.
    const Case cases[] = {
        { "a file where the folder goes", dir / "file", "Not a directory (os error 20)" },
        { "a file where a parent goes", dir / "file/sub", "Not a directory (os error 20)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto failed = platform::create_folders(c.folder);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
    }
    EXPECT_EQ(read_file(dir / "file"), "f");
}

TEST(ListFolder, FailuresCarryTheSystemError)
{
    TempDir dir;
    write_file(dir / "file", "f");
    struct Case {
        const char* reason;
        fs::path folder;
        std::string error;
    };
    // Here a missing folder is an error, while remove_tree and remove_file take a missing target
    // as success.
    const Case cases[] = {
        { "nothing there", dir / "absent", "No such file or directory (os error 2)" },
        { "a file", dir / "file", "Not a directory (os error 20)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto entries = platform::list_folder(c.folder);
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().chain(), c.error);
    }
}

TEST(RemoveFile, RemovesAFileOrALinkAndRefusesAFolderWithContent)
{
    Outside outside;
    TempDir dir;
    write_file(dir / "file", "f");
    // The link leads to a folder with content. Judged by its target it would be refused like
    // "folder" below; judged as an entry of its own it can go.
    fs::create_directory_symlink(outside.dir.path(), dir / "link");
    write_file(dir / "folder/kept.txt", "kept");

    for (const char* name : { "file", "link", "absent" }) {
        SCOPED_TRACE(name);
        auto removed = platform::remove_file(dir / name);
        ASSERT_TRUE(removed) << removed.error().chain();
        // Looks at the entry without following it, as in the remove_tree test.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name)));
    }
    outside.expect_intact();

    auto refused = platform::remove_file(dir / "folder");
    ASSERT_FALSE(refused);
    // 39 is Linux's number for this error, and other POSIX systems use another, so the expected
    // text ties the test to Linux.
    EXPECT_EQ(refused.error().chain(), "Directory not empty (os error 39)");
    EXPECT_EQ(read_file(dir / "folder/kept.txt"), "kept");
}

TEST(RenameFile, ReplacesAFileOrExplains)
{
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "old", "old");
    // The destination exists already and must be replaced without being removed first by the
    // caller.
    auto renamed = platform::rename_file(dir / "new", dir / "old");
    ASSERT_TRUE(renamed) << renamed.error().chain();
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));

    write_file(dir / "folder/kept.txt", "kept");
    struct Case {
        const char* reason;
        fs::path source;
        fs::path destination;
        std::string error;
    };
    // By now "old" holds "new". It is the destination of the first case and the source of the
    // second, and neither failure may change it.
    const Case cases[] = {
        { "no source", dir / "absent", dir / "old", "No such file or directory (os error 2)" },
        { "a file over a folder", dir / "old", dir / "folder", "Is a directory (os error 21)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto failed = platform::rename_file(c.source, c.destination);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
    }
    EXPECT_EQ(read_file(dir / "old"), "new");
    EXPECT_EQ(read_file(dir / "folder/kept.txt"), "kept");
}

TEST(CreateHardLink, NamesTheSameFileOrExplains)
{
    TempDir dir;
    write_file(dir / "object", "object");
    auto linked = platform::create_hard_link(dir / "object", dir / "second");
    ASSERT_TRUE(linked) << linked.error().chain();
    // True only when both names lead to the same file on the same device; equal content is not
    // enough.
    EXPECT_TRUE(fs::equivalent(dir / "object", dir / "second"));
    EXPECT_EQ(fs::hard_link_count(dir / "object"), 2u);

    struct Case {
        const char* reason;
        fs::path existing;
        fs::path link;
        std::string error;
    };
    // In the second case both names already belong to one file, and the call must still refuse
    // rather than report success.
    const Case cases[] = {
        { "no file to link", dir / "absent", dir / "third", "No such file or directory (os error 2)" },
        { "the new name is taken, and kept", dir / "object", dir / "second", "File exists (os error 17)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto failed = platform::create_hard_link(c.existing, c.link);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
    }
    EXPECT_EQ(read_file(dir / "second"), "object");
    EXPECT_FALSE(fs::exists(dir / "third"));
}

// What a scan opens as it looks: it learns what is there from the open file,
// and a FIFO nobody writes is seen, not waited on.
TEST(FolderOpenAndLook, TellsWhatIsThereWithoutWaiting)
{
    TempDir dir;
    write_file(dir / "file", "content");
    fs::create_directory(dir / "folder");
    // No writer is ever started for this FIFO, so an ordinary blocking open for reading would wait
    // for good.
    test::make_fifo(dir / "pipe");
    // Opened once for all the cases, which then name entries relative to it.
    auto folder = platform::Folder::open(dir.path());
    ASSERT_TRUE(folder) << folder.error().chain();
    struct Case {
        const char* name;
        // The outcome is one string, whether a description or an error, so that one table can hold
        // both successes and failures.
        std::string outcome;
    };
    const Case cases[] = {
        { "file", "regular, 7 bytes" },
        { "folder", "folder" },
        { "pipe", "something else" },
        { "absent", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call runs through the helper, which is told which FIFO is involved, so that a
        // blocking open shows as a failed case and not as a test run that never ends.
        auto outcome = test::finish_despite_fifos(
            [&]() -> std::string {
                auto looked = folder->open_and_look(c.name);
                // The lambda returns a string, and gtest's fatal checks work only in functions
                // that return nothing, so an error is handed back as text.
                if (!looked)
                    return looked.error().chain();
                // The size comes from the same look as the type: "content" gives "regular, 7
                // bytes".
                if (looked->metadata.is_regular_file)
                    return fmt::format("regular, {} bytes", looked->metadata.size);
                return looked->metadata.is_directory ? "folder" : "something else";
            },
            { dir / "pipe" });
        EXPECT_EQ(outcome, c.outcome);
    }
}

// What a reader of a release tree opens: a regular file, or an error that
// says what else is there, without waiting on a FIFO for its writer.
TEST(OpenReadRegular, OpensRegularFilesAndRefusesTheRestWithoutWaiting)
{
    TempDir dir;
    write_file(dir / "file", "content");
    fs::create_symlink(dir / "file", dir / "link_to_file");
    fs::create_directory(dir / "folder");
    test::make_fifo(dir / "pipe");
    // The link itself says nothing about a FIFO. The type has to be judged after following it, and
    // still without waiting.
    fs::create_symlink(dir / "pipe", dir / "link_to_pipe");
    struct Case {
        const char* reason;
        fs::path path;
        std::string outcome; // the content read, or the error
    };
    // "not a regular file" carries no system error number: opening a folder or /dev/null for
    // reading succeeds on POSIX, so the refusal comes from looking at the type.
    const Case cases[] = {
        { "a regular file", dir / "file", "content" },
        { "a link to one, followed as open_read does", dir / "link_to_file", "content" },
        { "a FIFO nobody writes", dir / "pipe", "not a regular file" },
        { "a link to a FIFO", dir / "link_to_pipe", "not a regular file" },
        { "a folder", dir / "folder", "not a regular file" },
        { "a device", "/dev/null", "not a regular file" },
        { "nothing", dir / "absent", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto outcome = test::finish_despite_fifos(
            [&]() -> std::string {
                auto file = platform::File::open_read_regular(c.path);
                if (!file)
                    return file.error().chain();
                // Larger than the 7 bytes expected, so that surplus content would be seen as well.
                // Only the first *count bytes go into the outcome.
                std::vector<std::byte> buffer(64);
                auto count = file->read(buffer);
                return count ? std::string(reinterpret_cast<const char*>(buffer.data()), *count)
                             : count.error().chain();
            },
            { dir / "pipe" });
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(CopyFile, GivesAFileOfItsOwnOrExplains)
{
    TempDir dir;
    // 3 MiB of random bytes, so that a copy made in several pieces would show a lost, repeated or
    // misplaced one.
    const auto content = test::random_bytes(3 << 20, 4);
    write_file(dir / "object", content);
    auto copied = platform::copy_file(dir / "object", dir / "copy");
    ASSERT_TRUE(copied) << copied.error().chain();
    EXPECT_EQ(read_file(dir / "copy"), content);
    // Written in place, as cp or rsync --inplace do: the other stays as it was.
    write_file(dir / "object", "written in place");
    // A second name for the same file, as create_hard_link gives, would now read "written in
    // place".
    EXPECT_EQ(read_file(dir / "copy"), content);
    write_file(dir / "copy", "the copy written");
    EXPECT_EQ(read_file(dir / "object"), "written in place");

    write_file(dir / "taken", "kept");
    fs::create_directory(dir / "folder");
    test::make_fifo(dir / "pipe");
    struct Case {
        const char* reason;
        fs::path source;
        fs::path target;
        std::string error;
    };
    // The first case must keep the target's content. The next three must not leave a target
    // behind, which is checked after the loop.
    const Case cases[] = {
        { "the target is taken, and kept", dir / "object", dir / "taken", "File exists (os error 17)" },
        { "a FIFO, never waited on", dir / "pipe", dir / "from_pipe", "not a regular file" },
        { "a folder", dir / "folder", dir / "from_folder", "not a regular file" },
        { "no source", dir / "absent", dir / "from_absent", "No such file or directory (os error 2)" },
        { "no folder for the target", dir / "object", dir / "absent/copy", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto failed = test::finish_despite_fifos([&] { return platform::copy_file(c.source, c.target); },
                                                 { dir / "pipe" });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), c.error);
    }
    EXPECT_EQ(read_file(dir / "taken"), "kept");
    for (const char* name : { "from_pipe", "from_folder", "from_absent" })
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
}

// The length is given explicitly because the bytes may include zeros, at which a C string would
// stop. The result is a copy, so it stays valid after the mapping it came from is gone.
std::string text_of(std::span<const std::byte> bytes) { return { reinterpret_cast<const char*>(bytes.data()), bytes.size() }; }

// What a patch reads: the file's bytes in place, an empty view for an empty
// file, and for anything but a regular file an error, never a wait.
TEST(MappedFile, ReadsAFileInPlaceOrExplains)
{
    TempDir dir;
    const auto content = test::random_bytes(3 << 20, 5);
    write_file(dir / "file", content);
    // mmap refuses a length of 0, so an empty file cannot be mapped like the others and has to
    // yield an empty view by another way.
    write_file(dir / "empty", "");
    fs::create_symlink(dir / "file", dir / "link_to_file");
    fs::create_directory(dir / "folder");
    test::make_fifo(dir / "pipe");
    struct Case {
        const char* reason;
        fs::path path;
        std::string outcome; // the bytes seen, or the error
    };
    // /dev/zero can be opened and reports no size, so without a look at its type it would pass for
    // an empty file.
    const Case cases[] = {
        { "a regular file", dir / "file", content },
        { "a link to one, followed", dir / "link_to_file", content },
        { "an empty file", dir / "empty", "" },
        { "a FIFO nobody writes", dir / "pipe", "not a regular file" },
        { "a folder", dir / "folder", "not a regular file" },
        { "a device", "/dev/zero", "not a regular file" },
        { "nothing", dir / "absent", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto outcome = test::finish_despite_fifos(
            [&]() -> std::string {
                auto mapped = platform::MappedFile::map_read(c.path);
                if (!mapped)
                    return mapped.error().chain();
                // A mapping made for reading offers no writable view, although bytes() shows the
                // content.
                EXPECT_TRUE(mapped->writable().empty());
                return text_of(mapped->bytes());
            },
            { dir / "pipe" });
        EXPECT_EQ(outcome, c.outcome);
    }
}

// What a patch writes into: a file of exactly the size asked for from the
// start, whose bytes are the ones written once closed, kept across a move.
TEST(MappedFile, CreatesAFileOfTheSizeAskedForAndWritesIt)
{
    TempDir dir;
    // Starts with 10000 bytes and is asked for at 100, so bytes left over from the old content
    // would show in the size.
    write_file(dir / "longer", std::string(10000, 'x'));
    write_file(dir / "was_empty", "");
    struct Case {
        const char* reason;
        fs::path path;
        std::size_t size;
    };
    const Case cases[] = {
        { "a new file", dir / "new", 3 << 20 },
        { "a longer file, truncated", dir / "longer", 100 },
        { "an empty one", dir / "was_empty", 0 },
        { "a new empty one", dir / "new_empty", 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto created = platform::MappedFile::create_write(c.path, c.size);
        ASSERT_TRUE(created) << created.error().chain();
        // The length is set on creation, before anything is written or closed.
        EXPECT_EQ(fs::file_size(c.path), c.size);
        // Moved before it is written: the mapping goes with it.
        platform::MappedFile mapped = std::move(*created);
        // The moved-from object is used on purpose: it must show no bytes, and closing it must
        // succeed without touching the mapping that now belongs to "mapped".
        EXPECT_TRUE(created->bytes().empty());
        EXPECT_TRUE(created->close());
        const auto content = test::random_bytes(c.size, 6);
        // Fatal, because the copy below writes c.size bytes and would run past the end of a
        // shorter view.
        ASSERT_EQ(mapped.writable().size(), c.size);
        std::ranges::copy(bytes_of(content), mapped.writable().begin());
        EXPECT_EQ(text_of(mapped.bytes()), content);
        auto closed = mapped.close();
        EXPECT_TRUE(closed) << closed.error().chain();
        // After closing, the view must be empty, so that nobody is handed memory that is no longer
        // mapped.
        EXPECT_TRUE(mapped.bytes().empty());
        EXPECT_EQ(read_file(c.path), content);
    }
}

TEST(MappedFile, CreateFailuresLeaveNoFile)
{
    TempDir dir;
    fs::create_directory(dir / "folder");
    struct Case {
        const char* reason;
        fs::path path;
        std::uint64_t size;
        std::string error;
    };
    // A file-size limit refuses the length as a full disk would: at once,
    // not as a fault at the first page that has no room.
    const Case cases[] = {
        { "no folder for it", dir / "absent/file", 10, "No such file or directory (os error 2)" },
        { "a folder there", dir / "folder", 10, "Is a directory (os error 21)" },
        { "more than the disk may hold", dir / "too_large", 1 << 20, "File too large (os error 27)" },
    };
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 4096 bytes leave room for the 10 of the first two cases, which therefore fail for their own
    // reasons, but not for the 1048576 of the third.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Errors are only collected while the limit holds. It covers every file the process writes, so
    // test output sent to a file could be cut off by it too.
    std::vector<std::string> errors;
    for (const auto& c : cases) {
        auto created = platform::MappedFile::create_write(c.path, c.size);
        // "created" equals none of the expected errors, so an unexpected success fails the
        // comparison below.
        errors.push_back(created ? "created" : created.error().chain());
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_signal);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].reason);
        EXPECT_EQ(errors[i], cases[i].error);
    }
    // The file is made before its length is refused, so the failed call has to take it away again.
    EXPECT_FALSE(fs::exists(dir / "too_large"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(WipeSecret, ZeroesEveryByteAndKeepsTheSize)
{
    std::string text = "9d61b19deffd5a60ba844af492ec2cc4";
    platform::wipe_secret(text);
    EXPECT_EQ(text, std::string(32, '\0'));

    std::vector<std::byte> bytes(64, std::byte { 0xA5 });
    // Wipes indexes 8 to 55 only. Bytes 7 and 56 are the nearest neighbours on either side and
    // must keep their value.
    platform::wipe_secret(std::span(bytes).subspan(8, 48));
    EXPECT_EQ(std::ranges::count(bytes, std::byte { 0 }), 48);
    EXPECT_EQ(bytes[7], std::byte { 0xA5 });
    EXPECT_EQ(bytes[56], std::byte { 0xA5 });
}

// Installs a hook for one test and removes it whatever happens.
std::vector<std::string> steps_seen;
// The hook captures nothing and records into the global steps_seen, so only one scope may be in
// use at a time.
struct HookScope {
    HookScope()
    {
        steps_seen.clear();
        // Each step's name is copied into a string, so the record does not depend on how long the
        // view stays valid.
        platform::set_fault_hook([](std::string_view step) { steps_seen.emplace_back(step); });
    }
    ~HookScope() { platform::set_fault_hook(nullptr); }
};

TEST(FaultHook, SeesEveryStepUntilRemoved)
{
    {
        HookScope scope;
        platform::fault_point(platform::fault_step::after_download);
        platform::fault_point(platform::fault_step::after_rename);
    }
    // Reached with no hook set: the call must simply return, and the step must not appear in the
    // list.
    platform::fault_point(platform::fault_step::before_rename);
    EXPECT_EQ(steps_seen, (std::vector<std::string> { "after download", "after rename" }));
}

} // namespace
} // namespace quorl
