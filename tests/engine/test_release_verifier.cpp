// A published release checked as the launcher would see it: each kind of
// damage is found and named, several at once are all reported, a sound
// release passes, from a folder and over HTTP(S).

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <limits>
#include <optional>

#include "core/hash.hpp"
#include "format/index.hpp"
#include "format/manifest.hpp"
#include "format/patch_list.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/release_verifier.hpp"
#include "updater/release_patch_check.hpp"
#include "support/files.hpp"
#include "support/test_release.hpp"
#include "support/test_server.hpp"

namespace quorl {
namespace {

using test::blake3_hex;
using test::read_file;
using test::TempDir;
using test::TestRelease;
using test::TestServer;
using test::write_file;

using Problems = std::vector<std::string>;

// What follows the problem of a manifest that nothing signed vouches for.
std::string objects_not_read(std::string_view manifest)
{
    // Tests compare whole reports with ==, so this must match the verifier's text letter for
    // letter, and a change of wording there has to be made here too.
    return fmt::format("manifest {}: no object is read for its entries, since nothing signed vouches for them",
                       manifest);
}

// Fixture with one small release published into a temporary folder. Tests damage the files on
// disk, while `release` keeps the entries as published, which is where the expected texts come
// from. The members are public because the damage functions reach them through a plain
// ReleaseVerifierTest reference, which protected access would refuse in a test's derived class.
class ReleaseVerifierTest : public ::testing::Test {
public:
    // Each file is there for a case: an empty one, two with equal content that must end up sharing
    // one object, large ones to cut, pad and flip, and a short text whose content can be swapped
    // for another of the same length. The two under system_en/ are listed in the system manifest
    // and in the client manifest as well.
    ReleaseVerifierTest()
        : release(site.path())
    {
        release.add("Launcher-Secundario.exe", test::random_bytes(5000, 3));
        release.add("Maps/world.unr", test::random_bytes(200'000, 2));
        release.add("Maps/empty.unr", "");
        release.add("Maps/same.unr", std::string(50'000, 's'));
        release.add("Textures/same.utx", std::string(50'000, 's'));
        release.add("system_en/l2.exe", test::random_bytes(300'000, 1));
        release.add("system_en/l2.ini", "[General]\nLanguage=en\n");
        release.publish();
    }

    // Runs the verifier over the folder, or over the network when the caller gave a base_url. The
    // public key and the stall timeout are set here whatever the caller passed, so a test of a
    // wrong key has to call verify_release itself.
    Result<ReleaseReport> verify(ReleaseVerification verification = {})
    {
        // Only one source is ever set: a folder filled in beside a base_url would leave it unclear
        // which of the two was tested.
        if (verification.base_url.empty())
            verification.folder = site.path();
        verification.public_key_hex = release.public_key_hex();
        // Short, so that a transfer that stops moving ends the test within seconds.
        verification.stall_timeout = std::chrono::seconds(2);
        // A runtime of its own for each call, so that nothing is carried from one verification to
        // the next, and a call made on another thread shares none with the test.
        Runtime runtime(2);
        return verify_release(runtime, verification);
    }

    // The entry as the release published it. edit_entries and replace_line change the files on
    // disk only, so sizes and hashes read here after an edit are still the original ones.
    const ManifestEntry& entry(const std::string& path) const { return release.entry(path); }
    std::filesystem::path object_file(const std::string& path) const { return site / entry(path).object; }

    // Rewrites every line of both manifests through `edit`, then signs an
    // index that pins the new manifests: damage below the pins alone.
    void edit_entries(const std::function<void(ManifestEntry&)>& edit) const
    {
        // Files under system_en/ have a line in each manifest. Editing both keeps the two lines
        // equal, so that the damage is still one object's and gives one problem.
        for (const auto* name : { "files_client.txt", "files_system.txt" }) {
            auto entries = parse_jsonl_manifest(read_file(site / name));
            // An ASSERT in a helper returns from the helper alone: the test is marked as failed
            // but goes on with the files as they are by then.
            ASSERT_TRUE(entries) << entries.error().chain();
            for (auto& entry : *entries)
                edit(entry);
            ASSERT_TRUE(write_jsonl_manifest(site / name, *entries));
        }
        // Without new pins the verifier would stop at the manifest's size or hash and never come
        // to the edited entries.
        repin();
    }

    // Makes the index agree with the manifests as they now lie on disk and signs it again. Call it
    // after the last change to a manifest, and before any damage to files.txt or its signature,
    // since it writes both anew.
    void repin() const
    {
        // The current index is read back instead of built afresh, so that fields other than the
        // four pins keep their values.
        const auto bytes = read_file(site / "files.txt");
        auto index = parse_main_index(std::as_bytes(std::span(bytes)));
        ASSERT_TRUE(index) << index.error().chain();
        auto& refs = index->manifests;
        const auto client = read_file(site / "files_client.txt");
        const auto system = read_file(site / "files_system.txt");
        refs.client_size = client.size();
        refs.client_hash = blake3_hex(client);
        refs.system_size = system.size();
        refs.system_hash = blake3_hex(system);
        release.sign_index(write_main_index(*index));
    }

    // The manifest with the line of `path` replaced by `line`.
    void replace_line(const std::string& manifest, const std::string& path, const std::string& line) const
    {
        // The search relies on the manifest's compact form with `path` as the first key. The
        // closing quote is part of what is sought, so a path that is only the beginning of a
        // longer one does not match.
        auto text = read_file(site / manifest);
        const auto at = text.find("{\"path\":\"" + path + "\"");
        ASSERT_NE(at, std::string::npos);
        // The newline stays, so the other entries keep their line numbers. On a last line without
        // a newline the length is cut to what remains of the text.
        text.replace(at, text.find('\n', at) - at, line);
        write_file(site / manifest, text);
    }

    std::size_t line_of(const std::string& manifest, const std::string& path) const
    {
        const auto text = read_file(site / manifest);
        const auto at = text.find("{\"path\":\"" + path + "\"");
        return static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'))
            + 1;
    }

    // Changes one bit and leaves the length alone, so the size check passes and only the digest
    // can tell. Returns the digest of the damaged bytes, which the report must name as the one it
    // found.
    std::string flip_byte(const std::filesystem::path& file, std::size_t at) const
    {
        auto bytes = read_file(file);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        write_file(file, bytes);
        return blake3_hex(bytes);
    }

    // Declared before `release`, which is built from its path: members are made in this order and
    // destroyed in reverse, so the folder outlives the release.
    TempDir site;
    TestRelease release;
};

TEST_F(ReleaseVerifierTest, SoundReleasePasses)
{
    // The default argument leaves base_url empty, so this reads the folder.
    auto report = verify();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->problems, Problems {});
    EXPECT_EQ(report->files, 7u);
    EXPECT_EQ(report->objects, 6u); // the two "same" files share one
    // The expected total counts the shared object once, by leaving out one of its two files. The
    // client entries are enough for the sum because the system files are among them.
    std::uint64_t bytes = 0;
    for (const auto& entry : release.client_entries())
        bytes += entry.path == "Textures/same.utx" ? 0 : entry.object_size;
    EXPECT_EQ(report->object_bytes, bytes);
}

// Runs a table of damages, each on a freshly published release. The problems are compared as a
// list, so their order counts too: the system manifest before the client manifest, and the objects
// after both, in the order of their entries.
TEST_F(ReleaseVerifierTest, EachDamageIsFoundAndNamed)
{
    // The expected problems are returned by the damage itself, because most of them name digests
    // and sizes that are known only while the files are being changed.
    struct Case {
        std::string reason;
        // Damages the release and returns the problems it must cause.
        std::function<Problems(ReleaseVerifierTest&)> damage;
    };
    const std::vector<Case> cases {
        { "files.txt differs from what was signed by one byte",
          [](auto& t) {
              // The signature covers the exact bytes, so even a newline at the end breaks it. Both
              // manifests still match their pins, but pins in an unsigned index vouch for nothing,
              // so neither manifest's objects are read.
              write_file(t.site / "files.txt", read_file(t.site / "files.txt") + "\n");
              return Problems { "files.txt signature verification failed: Ed25519 signature mismatch: no release "
                                "key of key statement 0 signed it",
                                objects_not_read("files_system.txt"), objects_not_read("files_client.txt") };
          } },
        { "no signature at all",
          [](auto& t) {
              // The message names both places where a signature may lie; removing this one file is
              // enough to leave the site with neither.
              std::filesystem::remove(t.site / "files.txt.sig");
              return Problems { "the site serves neither files.txt.signatures nor files.txt.sig",
                                objects_not_read("files_system.txt"), objects_not_read("files_client.txt") };
          } },
        { "a manifest of another length than its pin",
          [](auto& t) {
              // Read before the write, because the message needs the pinned length as well as the
              // new one. Only the size is reported, with no digest line after it, and the system
              // manifest's objects are still checked.
              const auto pinned = read_file(t.site / "files_client.txt");
              write_file(t.site / "files_client.txt", pinned + "\n");
              return Problems { fmt::format("manifest files_client.txt: size {}, the signed index says {}",
                                            pinned.size() + 1, pinned.size()),
                                objects_not_read("files_client.txt") };
          } },
        { "a manifest of its pinned length with other bytes",
          [](auto& t) {
              // The length stays as pinned, so this gets past the size check and must be caught by
              // the digest.
              auto text = read_file(t.site / "files_system.txt");
              const auto pinned = blake3_hex(text);
              text.back() = ' '; // still the same entries
              write_file(t.site / "files_system.txt", text);
              return Problems { fmt::format("manifest files_system.txt: BLAKE3 {}, the signed index says {}",
                                            blake3_hex(text), pinned),
                                objects_not_read("files_system.txt") };
          } },
        { "bad lines in a manifest, each reported, the rest still checked",
          [](auto& t) {
              // Both numbers are taken while the lines can still be found by their paths; the
              // replacement for Maps/empty.unr has no such path any more.
              const auto world = t.line_of("files_client.txt", "Maps/world.unr");
              const auto empty = t.line_of("files_client.txt", "Maps/empty.unr");
              // Everything in the new line is right except the object's name, so the rule about
              // where objects lie is the only one it breaks.
              auto moved = t.entry("Maps/world.unr");
              t.replace_line("files_client.txt", "Maps/empty.unr", "{\"path\": 5}");
              // Doubled braces are fmt's way to write a single one, so the raw string gives one
              // plain JSON object.
              t.replace_line("files_client.txt", "Maps/world.unr",
                             fmt::format(R"({{"path":"Maps/world.unr","size":{},"hash":"{}","object":"objects/w.zst",)"
                                         R"("object_size":{},"object_hash":"{}"}})",
                                         moved.size, moved.hash, moved.object_size, moved.object_hash));
              // The manifest has to be pinned as it now is, otherwise it would be refused as a
              // whole and its lines never reported one by one.
              t.repin();
              // An object of an intact line goes missing as well: its problem in the report shows
              // that two bad lines do not end the check of the others.
              std::filesystem::remove(t.object_file("system_en/l2.exe"));
              return Problems {
                  fmt::format("manifest files_client.txt: invalid manifest entry at line {}: "
                              "object must be under versionado/: objects/w.zst",
                              world),
                  fmt::format("manifest files_client.txt: invalid manifest JSONL line {}: "
                              "invalid type for `path`: expected string, found unsigned integer",
                              empty),
                  fmt::format("object {} (system_en/l2.exe): missing", t.entry("system_en/l2.exe").object),
              };
          } },
        { "two paths that differ in letter case only",
          [](auto& t) {
              // Maps/same.unr becomes a second spelling of Textures/same.utx. The two already
              // share an object, so the collision is the only thing wrong, and the object itself
              // still passes.
              t.edit_entries([](ManifestEntry& entry) {
                  if (entry.path == "Maps/same.unr")
                      entry.path = "Textures/SAME.utx";
              });
              return Problems { "manifest files_client.txt: case-insensitive path collision between "
                                "Textures/SAME.utx and Textures/same.utx" };
          } },
        { "a missing object",
          [](auto& t) {
              std::filesystem::remove(t.object_file("Maps/world.unr"));
              return Problems { fmt::format("object {} (Maps/world.unr): missing", t.entry("Maps/world.unr").object) };
          } },
        { "an object one byte longer",
          [](auto& t) {
              // The size is compared before the digest: the digest of the longer object is wrong
              // too, but one problem for the object is enough.
              const auto& world = t.entry("Maps/world.unr");
              write_file(t.object_file("Maps/world.unr"), read_file(t.object_file("Maps/world.unr")) + "x");
              return Problems { fmt::format("object {} (Maps/world.unr): size {}, the manifest says {}",
                                            world.object, world.object_size + 1, world.object_size) };
          } },
        { "an object one byte shorter",
          [](auto& t) {
              // The other side of the size check; a truncated object must not be taken for a
              // missing or an undecodable one.
              const auto& world = t.entry("Maps/world.unr");
              auto bytes = read_file(t.object_file("Maps/world.unr"));
              bytes.pop_back();
              write_file(t.object_file("Maps/world.unr"), bytes);
              return Problems { fmt::format("object {} (Maps/world.unr): size {}, the manifest says {}", world.object,
                                            world.object_size - 1, world.object_size) };
          } },
        { "a flipped byte in an object, named once for both its files",
          [](auto& t) {
              // One object serves two files, so it is read once and gives one problem that lists
              // both paths, instead of the same line twice.
              const auto& same = t.entry("Maps/same.unr");
              const auto found = t.flip_byte(t.object_file("Maps/same.unr"), 10);
              return Problems { fmt::format(
                  "object {} (Maps/same.unr, Textures/same.utx): BLAKE3 {}, the manifest says {}", same.object,
                  found, same.object_hash) };
          } },
        { "an object, signed as it is, that is not zstd",
          [](auto& t) {
              // The entry is edited to give the garbage's own size and digest, so both of those
              // checks pass and decoding is the first step that can fail.
              const auto garbage = test::random_bytes(100, 9);
              write_file(t.object_file("system_en/l2.ini"), garbage);
              t.edit_entries([&](ManifestEntry& entry) {
                  if (entry.path == "system_en/l2.ini") {
                      entry.object_size = garbage.size();
                      entry.object_hash = blake3_hex(garbage);
                  }
              });
              return Problems { fmt::format("object {} (system_en/l2.ini): does not decode: zstd: Unknown frame descriptor",
                                            t.entry("system_en/l2.ini").object) };
          } },
        { "an object, signed as it is, that decodes to other content of the same size",
          [](auto& t) {
              // "pt" is as long as "en", so the decoded size is right and only the digest of the
              // decoded content shows the difference. `ini.hash` below is still that of the
              // published text, since the edit touches only the object's fields.
              const auto& ini = t.entry("system_en/l2.ini");
              const std::string other = "[General]\nLanguage=pt\n";
              const auto object = test::zstd_compress(other);
              write_file(t.object_file("system_en/l2.ini"), object);
              t.edit_entries([&](ManifestEntry& entry) {
                  if (entry.path == "system_en/l2.ini") {
                      entry.object_size = object.size();
                      entry.object_hash = blake3_hex(object);
                  }
              });
              // In both manifests, one entry: one line.
              return Problems { fmt::format("object {} (system_en/l2.ini): decodes to BLAKE3 {}, the manifest says {}",
                                            ini.object, blake3_hex(other), ini.hash) };
          } },
        { "an object that decodes to a longer and a shorter file",
          [](auto& t) {
              // The two sides give different texts. Decoding stops once it passes the listed size,
              // so for 300,000 bytes listed and 300,001 packed it can only say "more than 300000";
              // the shorter file ends by itself, so its exact 4,999 bytes are named against the
              // 5,000 listed.
              const auto& l2 = t.entry("system_en/l2.exe");
              const auto object = test::zstd_compress(test::random_bytes(l2.size + 1, 4));
              write_file(t.object_file("system_en/l2.exe"), object);
              const auto& launcher = t.entry("Launcher-Secundario.exe");
              const auto shorter = test::zstd_compress(test::random_bytes(launcher.size - 1, 4));
              write_file(t.object_file("Launcher-Secundario.exe"), shorter);
              t.edit_entries([&](ManifestEntry& entry) {
                  // Picked for every entry but used only under the check below, so entries other
                  // than these two keep their values.
                  const auto& replaced = entry.path == "system_en/l2.exe" ? object : shorter;
                  if (entry.path == "system_en/l2.exe" || entry.path == "Launcher-Secundario.exe") {
                      entry.object_size = replaced.size();
                      entry.object_hash = blake3_hex(replaced);
                  }
              });
              return Problems {
                  fmt::format("object {} (Launcher-Secundario.exe): decodes to {} bytes, the manifest says {}",
                              launcher.object, launcher.size - 1, launcher.size),
                  fmt::format("object {} (system_en/l2.exe): decodes to more than {} bytes, the manifest says {}",
                              l2.object, l2.size, l2.size),
              };
          } },
        { "an index that leaves its manifests unpinned",
          [](auto& t) {
              // One manifest loses its hash and the other its size: a pin needs both, so either
              // loss leaves the manifest unvouched.
              t.release.publish([](MainIndex& index) {
                  index.manifests.client_hash.reset();
                  index.manifests.system_size.reset();
              });
              return Problems {
                  "manifest files_system.txt: the signed index does not give its size and hash",
                  objects_not_read("files_system.txt"),
                  "manifest files_client.txt: the signed index does not give its size and hash",
                  objects_not_read("files_client.txt"),
              };
          } },
        { "several at once, every one reported",
          [](auto& t) {
              // Its objects are not read for the system manifest's sake, yet the damage to
              // system_en/l2.exe is still found, because the sound client manifest lists that file
              // too.
              const auto pinned = read_file(t.site / "files_system.txt");
              write_file(t.site / "files_system.txt", pinned + "\n");
              std::filesystem::remove(t.object_file("Maps/world.unr"));
              const auto found = t.flip_byte(t.object_file("system_en/l2.exe"), 1000);
              const auto& l2 = t.entry("system_en/l2.exe");
              return Problems {
                  fmt::format("manifest files_system.txt: size {}, the signed index says {}", pinned.size() + 1,
                              pinned.size()),
                  objects_not_read("files_system.txt"),
                  fmt::format("object {} (Maps/world.unr): missing", t.entry("Maps/world.unr").object),
                  fmt::format("object {} (system_en/l2.exe): BLAKE3 {}, the manifest says {}", l2.object, found,
                              l2.object_hash),
              };
          } },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        // Publishes again into the folder that the end of the last round emptied, so no damage is
        // left over from an earlier case.
        release.publish();
        // Must come before verify(): the call does the damage as well as giving the expected list.
        auto expected = test_case.damage(*this);
        auto report = verify();
        // A damaged release is still a successful verification with problems in its report; an
        // error here would mean the verifier could not do its work. It also ends the loop, leaving
        // later cases unrun.
        ASSERT_TRUE(report) << report.error().chain();
        EXPECT_EQ(report->problems, expected);
        std::filesystem::remove_all(site.path());
        std::filesystem::create_directories(site.path());
    }
}

TEST_F(ReleaseVerifierTest, UnpinnedManifestsPassWhenAccepted)
{
    // The opposite halves of the pins from the unpinned case above, so between the two tests each
    // of the four fields is missing once.
    release.publish([](MainIndex& index) {
        index.manifests.client_size.reset();
        index.manifests.system_hash.reset();
    });
    auto report = verify({ .accept_unpinned_manifests = true });
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->problems, Problems {});
}

TEST_F(ReleaseVerifierTest, AnIndexThatCannotBeReadEndsTheVerification)
{
    // The index is signed correctly but has a schema the reader does not know. Nothing it says can
    // then be used, so there is one problem, no line for either manifest, and no object read.
    release.publish([](MainIndex& index) { index.schema = 2; });
    auto report = verify();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->problems, Problems { "files.txt: unsupported manifest schema 2" });
    EXPECT_EQ(report->objects, 0u);

    Runtime runtime(1);
    // "12" is one byte of hex where a key needs 32. This is the caller's mistake and not the
    // release's, so it comes back as an error instead of a problem in a report.
    auto other_key = verify_release(runtime, { .folder = site.path(), .public_key_hex = "12" });
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().chain(), "expected 32-byte hex value, got 1 bytes");
}

// Over HTTPS a sound release passes; over HTTP what the server does wrong
// to objects is named (an endless body included), and objects are fetched
// under the index's base_url.
TEST_F(ReleaseVerifierTest, OverTheNetwork)
{
    // The server's certificate is vouched for by its own CA file, so the verification has to be
    // given that file to accept the connection.
    TestServer server(site.path(), TestServer::Https::yes);
    auto over_https = verify({ .base_url = server.https_url(), .extra_ca_file = server.ca_file() });
    ASSERT_TRUE(over_https) << over_https.error().chain();
    EXPECT_EQ(over_https->problems, Problems {});
    EXPECT_EQ(over_https->objects, 6u);

    // The index sends objects and manifests to a folder of their own.
    const auto mirror = server.url() + "mirror/";
    // files.txt and its signature stay at the root, while everything they lead to moves away. Only
    // a verifier that follows base_url finds the rest.
    std::filesystem::create_directories(site / "mirror");
    for (const auto* name : { "files_client.txt", "files_system.txt", "versionado" })
        std::filesystem::rename(site / name, site / "mirror" / name);
    // Changing base_url changes the signed bytes, so the index needs a new signature. Its pins
    // still hold, because the manifests were moved and not rewritten.
    release.sign_index([&] {
        const auto bytes = read_file(site / "files.txt");
        auto index = parse_main_index(std::as_bytes(std::span(bytes)));
        index->base_url = mirror;
        return write_main_index(*index);
    }());
    const auto& world = entry("Maps/world.unr");
    const auto& l2 = entry("system_en/l2.exe");
    const auto& launcher = entry("Launcher-Secundario.exe");
    const auto& same = entry("Maps/same.unr");
    // One fault of the server for each of four objects. The files on disk stay sound, so every
    // problem below comes from the answers alone.
    server.set_rules(fmt::format(R"([{{"path": "/mirror/{}", "action": "status:404"}},
                                     {{"path": "/mirror/{}", "action": "corrupt"}},
                                     {{"path": "/mirror/{}", "action": "endless"}},
                                     {{"path": "/mirror/{}", "action": "pad:10"}}])",
                                 world.object, l2.object, launcher.object, same.object));
    auto damaged = verify({ .base_url = server.url() });
    ASSERT_TRUE(damaged) << damaged.error().chain();
    // The `corrupt` rule inverts the first byte of the body. Doing the same to the file's bytes
    // gives the digest that the report must name.
    auto corrupt = read_file(site / "mirror" / l2.object);
    corrupt[0] = static_cast<char>(corrupt[0] ^ 0xff);
    // The endless body has no total to name, so its problem says only that the listed size was
    // passed; the padded one ends, so its exact size is given. The order is that of the entries,
    // not that of the rules.
    EXPECT_EQ(damaged->problems,
              (Problems {
                  fmt::format("object {} (Launcher-Secundario.exe): more than {} bytes, the manifest says {}",
                              launcher.object, launcher.object_size, launcher.object_size),
                  fmt::format("object {} (Maps/world.unr): HTTP status 404 for {}{}", world.object, mirror, world.object),
                  fmt::format("object {} (Maps/same.unr, Textures/same.utx): size {}, the manifest says {}", same.object,
                              same.object_size + 10, same.object_size),
                  fmt::format("object {} (system_en/l2.exe): BLAKE3 {}, the manifest says {}", l2.object,
                              blake3_hex(corrupt), l2.object_hash),
              }));
}

// Each mirror can be verified on its own: a site the index lists as a
// mirror is read for everything, not sent on to the index's base_url.
TEST_F(ReleaseVerifierTest, AMirrorIsVerifiedFromItself)
{
    // The first server is the site the index names as its base_url, the second the mirror. Both
    // run before publishing, because the index has to contain their addresses.
    TestServer server(site.path());
    // Declared before the server that serves it, so the server is gone before the folder is.
    TempDir mirror_folder;
    TestServer mirror(mirror_folder.path());
    release.publish([&](MainIndex& index) {
        index.base_url = server.url();
        index.mirrors = { mirror.url() };
    });
    // A full copy, signature included, so the mirror differs from the site only in what is removed
    // next.
    for (const auto& item : std::filesystem::directory_iterator(site.path()))
        std::filesystem::copy(item.path(), mirror_folder.path() / item.path().filename(),
                              std::filesystem::copy_options::recursive);
    const auto& world = entry("Maps/world.unr");
    // Removed from the mirror alone. If the verifier went on to base_url for objects it would find
    // this one there and report nothing.
    std::filesystem::remove(mirror_folder / world.object);

    auto site_report = verify({ .base_url = server.url() });
    ASSERT_TRUE(site_report) << site_report.error().chain();
    EXPECT_EQ(site_report->problems, Problems {});
    auto mirror_report = verify({ .base_url = mirror.url() });
    ASSERT_TRUE(mirror_report) << mirror_report.error().chain();
    // The address in the message is the mirror's own, which shows where the object was asked for.
    EXPECT_EQ(mirror_report->problems,
              (Problems { fmt::format("object {} (Maps/world.unr): HTTP status 404 for {}{}", world.object,
                                      mirror.url(), world.object) }));
}

// Over HTTP, from a server that sends without end: only what a signature
// vouches for decides what is read, and every read stops at its cap. A
// regression would read on for ever; it fails the test after the deadline,
// and the server is stopped so that the verification ends.
TEST_F(ReleaseVerifierTest, AnEndlessBodyIsReadOnlyUpToWhatIsSigned)
{
    // The largest size an entry can claim. A verifier that believed it would have no cap left on
    // the read.
    constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string reason;
        // Damages the release and the server's answers; returns the problems
        // they must cause.
        std::function<Problems(ReleaseVerifierTest&, const TestServer&)> damage;
        // Objects read: those of the vouched entries only.
        std::uint64_t objects;
    };
    const std::vector<Case> cases {
        { "a manifest that fails its pin claims an endless object",
          [](auto& t, const TestServer& server) {
              // The digest is taken before the line is edited, because the index goes on pinning
              // this old one.
              const auto pinned = blake3_hex(read_file(t.site / "files_client.txt"));
              auto world = t.entry("Maps/world.unr");
              world.object_size = no_end;
              t.replace_line("files_client.txt", "Maps/world.unr",
                             fmt::format(R"({{"path":"Maps/world.unr","size":{},"hash":"{}","object":"{}",)"
                                         R"("object_size":{},"object_hash":"{}"}})",
                                         world.size, world.hash, world.object, world.object_size, world.object_hash));
              // Its length pinned, so that it is read whole; its digest not.
              const auto edited = read_file(t.site / "files_client.txt");
              // Only the length is pinned anew. With the old length the manifest would be refused
              // for its size, and the case of a wrong digest over a fully read manifest would not
              // be reached.
              const auto bytes = read_file(t.site / "files.txt");
              auto index = parse_main_index(std::as_bytes(std::span(bytes)));
              index->manifests.client_size = edited.size();
              t.release.sign_index(write_main_index(*index));
              server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "endless"}}])", world.object));
              return Problems {
                  fmt::format("manifest files_client.txt: BLAKE3 {}, the signed index says {}", blake3_hex(edited),
                              pinned),
                  objects_not_read("files_client.txt"),
              };
          },
          2 }, // the system manifest's two
        { "an index whose signature fails pins manifests that claim an endless object",
          [](auto& t, const TestServer& server) {
              // Here the pins and the manifests agree, and the signature over the index is all
              // that is wrong.
              t.edit_entries([](ManifestEntry& entry) {
                  if (entry.path == "system_en/l2.exe")
                      entry.object_size = no_end;
              });
              // Written after edit_entries, which signs the index and would replace it. 128 hex
              // digits are the 64 bytes of an Ed25519 signature, so it is refused as a mismatch
              // and not for its form.
              write_file(t.site / "files.txt.sig", std::string(128, '0'));
              server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "endless"}}])",
                                           t.entry("system_en/l2.exe").object));
              return Problems {
                  "files.txt signature verification failed: Ed25519 signature mismatch: no release key of key "
                  "statement 0 signed it",
                  objects_not_read("files_system.txt"),
                  objects_not_read("files_client.txt"),
              };
          },
          0 },
        { "an endless manifest is read one byte past its pin",
          [](auto& t, const TestServer& server) {
              // The cap is one byte past the pin, so a body a single byte too long can still be
              // named by its exact size. With 900 bytes pinned, 901 would be reported as a size,
              // and anything longer as "more than 901 bytes". No line about unread objects
              // follows, since no entries were obtained.
              const auto pinned = read_file(t.site / "files_client.txt").size();
              server.set_rules(R"([{"path": "/files_client.txt", "action": "endless"}])");
              return Problems { fmt::format("manifest files_client.txt: more than {} bytes, the signed index says {}",
                                            pinned + 1, pinned) };
          },
          2 },
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.reason);
        release.publish();
        // Optional so that it can be stopped in the middle of a round, and made anew for each case
        // so that no rule carries over.
        std::optional<TestServer> server(std::in_place, site.path());
        auto expected = test_case.damage(*this, *server);
        // On a thread of its own, so that the test can stop waiting for it. The address is copied
        // into the lambda because the server may be destroyed while the verification is still
        // running.
        auto reading = std::async(std::launch::async, [this, url = server->url()] { return verify({ .base_url = url }); });
        if (reading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
            ADD_FAILURE() << "still reading after 20 s";
            // Ends the endless body. Without this, get() below would wait as long as the read
            // does, and the failure would show as a hang.
            server.reset();
        }
        auto report = reading.get();
        ASSERT_TRUE(report) << report.error().chain();
        EXPECT_EQ(report->problems, expected);
        EXPECT_EQ(report->objects, test_case.objects);
        // Stopped before its folder is emptied, so it never serves from a folder that is being
        // removed.
        server.reset();
        std::filesystem::remove_all(site.path());
        std::filesystem::create_directories(site.path());
    }
}

// Every patch of the pinned list is applied to its base: a sound one passes,
// a bad one is a problem, one whose base the release no longer holds is
// unverifiable but no problem; from a folder, and over HTTP from a server
// that sends without end.
TEST(ReleaseVerifierPatches, EachPatchIsAppliedToItsBase)
{
    // `earlier` is the world file with 500 bytes replaced in its middle, a base that a patch can
    // build on. `other` differs from the world file in one bit and has the same length, so only a
    // digest can tell them apart.
    const auto world = test::random_bytes(100'000, 2);
    auto earlier = world;
    earlier.replace(40'000, 500, test::random_bytes(500, 5));
    auto other = world;
    other[7] = static_cast<char>(other[7] ^ 1);
    struct Case {
        std::string reason;
        bool over_http = false;
        // The world file's patch makes this instead of the world file.
        std::optional<std::string> gives = std::nullopt;
        // Damages the published release (and the server's answers); returns
        // the problems and the unverifiable patches.
        std::function<std::pair<Problems, Problems>(const TestRelease&, const TestServer&)> damage;
    };
    // The beginning shared by the messages about one patch. The patch is found by the file it
    // makes and the content it starts from.
    auto subject = [](const TestRelease& r, const std::string& path, const std::string& from) {
        return fmt::format("patch {} ({})", r.patch_line(path, from).patch, path);
    };
    const std::vector<Case> cases {
        { "sound patches", false, std::nullopt, [](auto&, auto&) { return std::pair<Problems, Problems> {}; } },
        { "a patch with a flipped byte", false, std::nullopt,
          [&](const TestRelease& r, auto&) {
              // The patch's own bytes are checked against the list before it is applied, so the
              // message names the digest of the patch and not that of a result.
              const auto& line = r.patch_line("Maps/world.unr", earlier);
              auto bytes = read_file(r.site() / line.patch);
              bytes[20] = static_cast<char>(bytes[20] ^ 1);
              write_file(r.site() / line.patch, bytes);
              return std::pair { Problems { fmt::format("{}: BLAKE3 {}, the patch list says {}",
                                                        subject(r, "Maps/world.unr", earlier), blake3_hex(bytes),
                                                        line.patch_hash) },
                                 Problems {} };
          } },
        { "a patch, as listed, that gives other bytes", false, other,
          [&](const TestRelease& r, auto&) {
              // Nothing to damage here: `gives` already made the patch produce `other`. Size and
              // digest of the patch are as listed, so the fault shows only once it has been
              // applied.
              return std::pair { Problems { fmt::format("{}: gives BLAKE3 {}, the patch list says {}",
                                                        subject(r, "Maps/world.unr", earlier), blake3_hex(other),
                                                        blake3_hex(world)) },
                                 Problems {} };
          } },
        { "a missing patch", false, std::nullopt,
          [&](const TestRelease& r, auto&) {
              std::filesystem::remove(r.site() / r.patch_line("Maps/world.unr", earlier).patch);
              return std::pair { Problems { subject(r, "Maps/world.unr", earlier) + ": missing" }, Problems {} };
          } },
        { "a base the release no longer holds", false, std::nullopt,
          [&](const TestRelease& r, auto&) {
              // Bases are stored as objects named by the hash of their content. One that is gone
              // leaves the patch unproved but not wrong, so it belongs in the second list.
              const auto base = object_name_for_hash(blake3_hex(earlier));
              std::filesystem::remove(r.site() / base);
              return std::pair { Problems {},
                                 Problems { fmt::format("{}: unverifiable: its base {}: missing",
                                                        subject(r, "Maps/world.unr", earlier), base) } };
          } },
        { "a patch list of other bytes than its pin", false, std::nullopt,
          [](const TestRelease& r, auto&) {
              // Same length, other digest, as for a manifest. None of the list's patches is then
              // tried, so there is this one problem alone.
              const auto list = r.site() / names::patch_list_file;
              auto bytes = read_file(list);
              const auto pinned = blake3_hex(bytes);
              bytes.back() = ' ';
              write_file(list, bytes);
              return std::pair { Problems { fmt::format("patch list files_patches.txt: BLAKE3 {}, the signed index "
                                                        "says {}",
                                                        blake3_hex(bytes), pinned) },
                                 Problems {} };
          } },
        { "a line that gives what the client manifest does not list", false, std::nullopt,
          [&](const TestRelease& r, auto&) {
              auto lines = r.patch_lines();
              const auto subject_before = subject(r, "Maps/world.unr", earlier);
              // Only the patch from `earlier` gets the wrong result hash; the other line stays
              // sound and must pass.
              for (auto& line : lines)
                  if (line.from_hash == blake3_hex(earlier))
                      line.to_hash = blake3_hex(other);
              // The edited list is written and pinned in a newly signed index, so that it is
              // accepted and its lines are looked at.
              const auto list = r.site() / names::patch_list_file;
              EXPECT_TRUE(write_patch_list(list, lines));
              const auto bytes = read_file(r.site() / "files.txt");
              auto index = parse_main_index(std::as_bytes(std::span(bytes)));
              const auto listed = read_file(list);
              index->patches = PatchListRef { "files_patches.txt", listed.size(), blake3_hex(listed) };
              r.sign_index(write_main_index(*index));
              // One false line breaks two rules: it does not agree with the client manifest, and
              // the patch, which still makes the true world file, does not give what the line
              // says. The size is right in both, so only the digests differ.
              return std::pair { Problems { fmt::format("{}: gives {} bytes of BLAKE3 {}, the client manifest says "
                                                        "{} bytes of {}",
                                                        subject_before, world.size(), blake3_hex(other), world.size(),
                                                        blake3_hex(world)),
                                            fmt::format("{}: gives BLAKE3 {}, the patch list says {}", subject_before,
                                                        blake3_hex(world), blake3_hex(other)) },
                                 Problems {} };
          } },
        { "an endless patch list", true, std::nullopt,
          [](const TestRelease& r, const TestServer& server) {
              // As with a manifest, the read ends one byte past the pin.
              const auto pinned = read_file(r.site() / names::patch_list_file).size();
              server.set_rules(R"([{"path": "/files_patches.txt", "action": "endless"}])");
              return std::pair { Problems { fmt::format("patch list files_patches.txt: more than {} bytes, the "
                                                        "signed index says {}",
                                                        pinned + 1, pinned) },
                                 Problems {} };
          } },
        { "an endless patch", true, std::nullopt,
          [&](const TestRelease& r, const TestServer& server) {
              // A patch is capped at exactly its listed size, unlike the list, so no byte is added
              // in the message.
              const auto& line = r.patch_line("Maps/world.unr", earlier);
              server.set_rules(fmt::format(R"([{{"path": "/{}", "action": "endless"}}])", line.patch));
              return std::pair { Problems { fmt::format("{}: more than {} bytes, the patch list says {}",
                                                        subject(r, "Maps/world.unr", earlier), line.patch_size,
                                                        line.patch_size) },
                                 Problems {} };
          } },
    };
    // Each case builds its own release instead of sharing a fixture, because `gives` has to be
    // known when the patch is made, before publishing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TempDir site;
        TempDir scratch;
        TestRelease release(site.path());
        release.add("Maps/world.unr", world);
        release.add("system_en/l2.ini", "[General]\nLanguage=en\n");
        release.add_patch("Maps/world.unr", earlier, c.gives);
        // A second patch of the same file from an unrelated base. No case damages it, so it must
        // never be named, and it shows that one bad patch does not keep the next from being
        // checked.
        release.add_patch("Maps/world.unr", test::random_bytes(world.size(), 6));
        release.publish();
        TestServer server(site.path());
        // Damages the release after the server has started, since some cases set the server's
        // rules; in cases read from the folder the server is simply not used.
        auto [problems, unverifiable] = c.damage(release, server);

        Runtime runtime(2);
        ReleaseVerification verification { .public_key_hex = release.public_key_hex(),
                                           .stall_timeout = std::chrono::seconds(2),
                                           .scratch_folder = scratch.path() };
        if (c.over_http)
            verification.base_url = server.url();
        else
            verification.folder = site.path();
        auto report = verify_release(runtime, verification);
        ASSERT_TRUE(report) << report.error().chain();
        EXPECT_EQ(report->problems, problems);
        EXPECT_EQ(report->unverifiable, unverifiable);
        // The reason's wording decides here: a case whose text contains "patch list" expects the
        // list to be refused and no patch counted. Keep to this when adding cases. Elsewhere both
        // patches count, including one that is missing or unverifiable.
        const bool list_read = c.reason.find("patch list") == std::string::npos;
        EXPECT_EQ(report->patches, list_read ? 2u : 0u);
        // The scratch folder is left as it was found.
        EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    }
}

// This machine's scratch folder failing says nothing against the release.
TEST(ReleaseVerifierPatches, AScratchFolderThatCannotHoldTheResultLeavesThePatchUnverifiable)
{
    const auto world = test::random_bytes(100'000, 2);
    auto earlier = world;
    earlier.replace(40'000, 500, test::random_bytes(500, 5));
    TempDir site;
    TestRelease release(site.path());
    release.add("Maps/world.unr", world);
    release.add_patch("Maps/world.unr", earlier);
    release.publish();
    TempDir scratch;
    // A directory stands where the result of patch number 0 is to be written, so creating the
    // output file fails even though the patch and its base are sound.
    std::filesystem::create_directory(scratch / "0.output");

    const auto& line = release.patch_line("Maps/world.unr", earlier);
    // The last argument is the number that gives the output its name, so it has to match the
    // "0.output" made above.
    const auto check = check_patch(*folder_source(site.path()), line, scratch.path(), 0);
    // Both halves matter: the failure must not count as a problem of the release, and must not
    // pass as a verified patch either.
    EXPECT_EQ(check.problem, std::nullopt);
    ASSERT_TRUE(check.unverifiable);
    // Only the beginning is compared, because what follows is the system's own error text, which
    // differs between platforms.
    EXPECT_TRUE(check.unverifiable->starts_with(
        fmt::format("patch {} (Maps/world.unr): unverifiable: failed to create {}", line.patch,
                    platform::display(scratch / "0.output"))))
        << *check.unverifiable;
}

} // namespace
} // namespace quorl
