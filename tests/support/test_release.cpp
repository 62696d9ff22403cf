/*
 * Builds a complete signed release tree on disk from file contents held in memory. File contents
 * and patches are collected first, and publish then writes compressed objects, the two manifests,
 * the optional patch list and last the index, because each later file records sizes and hashes of
 * the earlier ones. Lookups of entries and patch lines read what the latest publish left behind,
 * so they find nothing before it. The signing key comes from a fixed seed, so the public key is
 * the same on each run.
 */
#include "support/test_release.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <zstd.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "format/patch_codec.hpp"
#include "quorl/release_names.hpp"
#include "support/files.hpp"

namespace quorl::test {

std::string blake3_hex(const std::string& bytes)
{
    Blake3Hasher hasher;
    hasher.update(std::as_bytes(std::span(bytes)));
    return hasher.finalize_hex();
}

std::string zstd_compress(const std::string& bytes, int level)
{
    // The bound is the worst case for this input size, so compression cannot fail for lack of
    // room; the resize below then cuts the buffer to the bytes really written.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(size))
        throw std::runtime_error("zstd failed");
    out.resize(size);
    return out;
}

TestRelease::TestRelease(std::filesystem::path site)
    : m_site(std::move(site))
{
    // A fixed pattern, 3, 10, 17 and so on, instead of random bytes keeps keys and signatures
    // repeatable.
    for (std::size_t i = 0; i < m_seed.size(); ++i)
        m_seed[i] = static_cast<std::byte>(i * 7 + 3);
}

std::string TestRelease::public_key_hex() const
{
    auto key = public_key_of_seed(m_seed);
    return to_hex(key);
}

void TestRelease::sign_index(const std::string& bytes) const
{
    // The signature covers exactly the bytes written here. Calling this after publish replaces the
    // index with any text, even a malformed one, that still carries a valid signature.
    write_file(m_site / "files.txt", bytes);
    auto signature = sign_bytes(m_seed, std::as_bytes(std::span(bytes)));
    if (!signature)
        throw std::runtime_error(signature.error().chain());
    write_file(m_site / "files.txt.sig", *signature);
}

void TestRelease::publish(const std::function<void(MainIndex&)>& edit)
{
    // Rebuilt from m_files on each call, so publishing again after another add does not duplicate
    // entries.
    m_client.clear();
    std::vector<ManifestEntry> system;
    for (const auto& [path, content] : m_files) {
        auto object = zstd_compress(content);
        // `hash` and `size` describe the plain content, `object_hash` and `object_size` the
        // compressed bytes. The object is named after the plain hash, so two paths with equal
        // content share one object file.
        ManifestEntry entry {
            .path = path,
            .size = content.size(),
            .hash = blake3_hex(content),
            .object = object_name_for_hash(blake3_hex(content)),
            .object_size = object.size(),
            .object_hash = blake3_hex(object),
        };
        write_file(m_site / entry.object, object);
        // Compares the first path component without regard to ASCII case: "System_EN/l2.exe" gives
        // "system_en". A path without a slash is compared whole. The copy has to be taken before
        // the entry is moved into m_client.
        if (ascii_lowercase(path.substr(0, path.find('/'))) == "system_en")
            system.push_back(entry);
        m_client.push_back(std::move(entry));
    }
    auto written = write_jsonl_manifest(m_site / "files_client.txt", m_client);
    auto written_system = write_jsonl_manifest(m_site / "files_system.txt", system);
    if (!written || !written_system)
        throw std::runtime_error("cannot write manifests");

    // Stays empty when no patch was added, and the index then names no patch list.
    std::optional<PatchListRef> patches;
    m_patch_lines.clear();
    if (!m_patches.empty()) {
        TempDir scratch;
        for (const auto& patch : m_patches) {
            // Searches m_client, filled by the loop above, and throws when the patched path was
            // never added.
            const auto& target = entry(patch.path);
            write_file(scratch / "earlier", patch.earlier);
            // With `gives` set, the patch is encoded towards that content while the line below
            // still states the manifest's hash and size, so the patch applies but its result does
            // not match.
            write_file(scratch / "target", patch.gives ? *patch.gives : [&] {
                for (const auto& [path, content] : m_files)
                    if (path == patch.path)
                        return content;
                return std::string();
            }());
            auto encoded = encode_patch_file(scratch / "earlier", scratch / "target", scratch / "patch");
            if (!encoded)
                throw std::runtime_error(encoded.error().chain());
            PatchEntry line {
                .path = patch.path,
                .from_hash = blake3_hex(patch.earlier),
                .from_size = patch.earlier.size(),
                .to_hash = target.hash,
                .to_size = target.size,
                .patch = patch_object_name(encoded->hash),
                .patch_size = encoded->size,
                .patch_hash = encoded->hash,
            };
            write_file(m_site / line.patch, read_file(scratch / "patch"));
            write_file(m_site / object_name_for_hash(line.from_hash), zstd_compress(patch.earlier));
            m_patch_lines.push_back(std::move(line));
        }
        // Ordered by path, then by source hash, so the list does not depend on the order of
        // add_patch calls.
        std::ranges::sort(m_patch_lines, [](const PatchEntry& a, const PatchEntry& b) {
            return std::tie(a.path, a.from_hash) < std::tie(b.path, b.from_hash);
        });
        const auto list = m_site / names::patch_list_file;
        if (auto written = write_patch_list(list, m_patch_lines); !written)
            throw std::runtime_error(written.error().chain());
        // Size and hash are taken from the file as written, so the index pins its exact bytes.
        const auto bytes = read_file(list);
        patches = PatchListRef { std::string(names::patch_list_file), bytes.size(), blake3_hex(bytes) };
    }

    auto client_bytes = read_file(m_site / "files_client.txt");
    auto system_bytes = read_file(m_site / "files_system.txt");
    MainIndex index {
        .schema = 1,
        .server = "Test",
        .build_id = "20261215-000000",
        .base_url = "",
        .hash = "blake3",
        .compression = "zstd",
        .manifests = {
            .system = "files_system.txt",
            .client = "files_client.txt",
            .system_size = system_bytes.size(),
            .client_size = client_bytes.size(),
            .system_hash = blake3_hex(system_bytes),
            .client_hash = blake3_hex(client_bytes),
        },
        .launcher = std::nullopt,
        .patches = std::move(patches),
    };
    // Runs after sizes and hashes are filled in and before signing, so an index altered here still
    // has a valid signature.
    if (edit)
        edit(index);
    sign_index(write_main_index(index));
}

// The reference points into m_client and does not survive another publish.
const ManifestEntry& TestRelease::entry(const std::string& path) const
{
    for (const auto& entry : m_client)
        if (entry.path == path)
            return entry;
    throw std::runtime_error("no entry " + path);
}

// Path and source hash together pick the line, since one file may have patches from several
// earlier contents.
const PatchEntry& TestRelease::patch_line(const std::string& path, const std::string& earlier) const
{
    const auto from = blake3_hex(earlier);
    for (const auto& line : m_patch_lines)
        if (line.path == path && line.from_hash == from)
            return line;
    throw std::runtime_error("no patch for " + path);
}

void TestRelease::install(const std::filesystem::path& root) const
{
    for (const auto& [path, content] : m_files)
        write_file(root / path, content);
}

} // namespace quorl::test
