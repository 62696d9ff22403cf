#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/index.hpp"
#include "format/manifest.hpp"
#include "format/patch_list.hpp"
#include "format/signature.hpp"

namespace quorl::test {

// A signed release tree built straight from file contents, independent of the
// publisher, so that the engine's tests exercise the formats on their own.
class TestRelease {
public:
    explicit TestRelease(std::filesystem::path site);

    void add(std::string path, std::string content) { m_files.emplace_back(std::move(path), std::move(content)); }
    // A patch from `earlier` content to the content of the file `path` (added
    // before publish), listed in "files_patches.txt" and pinned by the index;
    // the earlier content's object is written too, as a release tree that
    // keeps its objects holds it. `gives`: what the patch really makes, where
    // it is not what its line says.
    void add_patch(std::string path, std::string earlier, std::optional<std::string> gives = std::nullopt)
    {
        m_patches.push_back({ std::move(path), std::move(earlier), std::move(gives) });
    }

    // Writes objects, both manifests, files.txt and its signature.
    // `edit` may change the index before it is signed.
    void publish(const std::function<void(MainIndex&)>& edit = {});
    // Signs arbitrary index bytes as files.txt.
    void sign_index(const std::string& bytes) const;

    const std::filesystem::path& site() const { return m_site; }
    std::string public_key_hex() const;
    const std::vector<ManifestEntry>& client_entries() const { return m_client; }
    const ManifestEntry& entry(const std::string& path) const;
    const std::vector<PatchEntry>& patch_lines() const { return m_patch_lines; }
    // The line of the patch from `earlier` to the file `path`.
    const PatchEntry& patch_line(const std::string& path, const std::string& earlier) const;
    // Writes every file of the release under `root` as a player would have it.
    void install(const std::filesystem::path& root) const;

private:
    std::filesystem::path m_site;
    Bytes32 m_seed {};
    std::vector<std::pair<std::string, std::string>> m_files;
    std::vector<ManifestEntry> m_client;
    struct Patch {
        std::string path;
        std::string earlier;
        std::optional<std::string> gives;
    };
    std::vector<Patch> m_patches;
    std::vector<PatchEntry> m_patch_lines;
};

std::string blake3_hex(const std::string& bytes);
std::string zstd_compress(const std::string& bytes, int level = 3);

} // namespace quorl::test
