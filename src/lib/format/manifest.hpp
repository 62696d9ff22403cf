#pragma once

// JSON Lines manifests: one ManifestEntry per line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "quorl/error.hpp"

namespace quorl {

struct ManifestEntry {
    std::string path {};     // manifest path under the game root
    std::uint64_t size = 0;  // decoded file length
    std::string hash {};     // BLAKE3 of the file, 64 lowercase hex digits
    std::string object {};   // "versionado/..." below the objects base URL
    std::uint64_t object_size = 0;
    std::string object_hash {}; // BLAKE3 of the compressed object

    bool operator==(const ManifestEntry&) const = default;
};

// The entries of a manifest held the way a check of 100,000 files can afford:
// digests as bytes, paths and object names in one block of text, and no
// object name at all when it is the one its hash gives (as the publisher
// writes every one).
class Manifest {
public:
    struct Entry {
        std::uint64_t size = 0;
        std::uint64_t object_size = 0;
        Digest hash {};
        Digest object_hash {};
        std::uint64_t text_offset = 0; // the path, then the object name when it is kept
        std::uint32_t path_length = 0;
        std::uint32_t object_length = 0; // derived_object: the name of `hash`
    };
    static constexpr std::uint32_t derived_object = 0xffffffff;

    Manifest() = default;
    // `entries` name their texts by offsets into `text`; `paths_checked`:
    // every path has passed validate_manifest_path(path, false).
    Manifest(std::string text, std::vector<Entry> entries, bool paths_checked);

    // The compact form of `entry`, its texts appended to `text`; its digests
    // must be 64 lowercase hex digits.
    static Entry compact(const ManifestEntry& entry, std::string& text);

    // Entries from elsewhere than the reader: only their digests are
    // checked (64 lowercase hex digits), the rest is whoever uses them's to check.
    static Result<Manifest> from_entries(std::span<const ManifestEntry> entries);

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const Entry& operator[](std::size_t index) const { return m_entries[index]; }
    std::string_view path(std::size_t index) const;
    // The entry as text, the form the repair and the messages take.
    ManifestEntry entry(std::size_t index) const;
    std::vector<ManifestEntry> entries() const;
    // Whether every path is known to pass validate_manifest_path(path, false),
    // as the reader's are: a scan need not check them again.
    bool paths_checked() const { return m_paths_checked; }

    // `entry`'s digests must be 64 lowercase hex digits.
    void push_back(const ManifestEntry& entry);
    // Drops the entries whose path `drop` names; their text stays until the manifest goes.
    void erase_if(const std::function<bool(std::string_view path)>& drop);
    void reserve(std::size_t entries, std::size_t text_bytes);

private:
    std::string_view path_of(const Entry& entry) const;

    std::string m_text;
    std::vector<Entry> m_entries;
    bool m_paths_checked = true; // none yet
};

class Runtime;

// The compact form of a manifest's text, read as parse_jsonl_manifest reads it.
Result<Manifest> read_manifest(std::string_view text);
Result<Manifest> read_manifest(std::string_view text, Runtime& runtime);
// The same from bytes that go as soon as every line is read; `bytes_gone`
// is then called, before the entries are joined and checked, so that the
// caller may start work that should not share memory with the bytes.
Result<Manifest> read_manifest(std::vector<std::byte> bytes, Runtime& runtime,
                               const std::function<void()>& bytes_gone = {});

Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text);
// The same result, a large manifest read on the run's workers.
Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text, Runtime& runtime);
Result<void> validate_manifest_entry(const ManifestEntry& entry);
Result<void> validate_manifest_entries(const std::vector<ManifestEntry>& entries);
Result<void> write_jsonl_manifest(const std::filesystem::path& file,
                                  const std::vector<ManifestEntry>& entries);

} // namespace quorl
