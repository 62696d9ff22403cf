#pragma once

// What the manifest targets hold every accepted entry to, and a second reader
// of one line: the general JSON document reader with the engine's own entry
// rules, which the engine's fast line reader must agree with.

#include <optional>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "format/json_fields.hpp"
#include "format/manifest.hpp"
#include "format/manifest_paths.hpp"
#include "fuzz_support.hpp"

namespace quorl::fuzz {

inline const std::filesystem::path& game_root()
{
    static const std::filesystem::path root = "/srv/quorl-game";
    return root;
}

inline std::optional<ManifestEntry> model_entry(std::string_view line)
{
    auto document = json_fields::parse_document(line);
    if (!document)
        return std::nullopt;
    auto fields = json_fields::ObjectReader::from(*document);
    if (!fields)
        return std::nullopt;
    auto path = fields->string("path");
    auto size = fields->u64("size");
    auto hash = fields->string("hash");
    auto object = fields->string("object");
    auto object_size = fields->u64("object_size");
    auto object_hash = fields->string("object_hash");
    if (!path || !size || !hash || !object || !object_size || !object_hash)
        return std::nullopt;
    ManifestEntry entry { *path, *size, *hash, *object, *object_size, *object_hash };
    if (!validate_manifest_entry(entry))
        return std::nullopt;
    return entry;
}

// The non-blank lines of a manifest text, trimmed, in order.
inline std::vector<std::string_view> model_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = model_trim(text.substr(0, end));
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// No empty, "." or ".." piece, no root, no backslash, colon or control
// character: nothing that could name a place outside the folder it is under.
inline bool is_plain_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    for (std::size_t start = 0;;) {
        auto end = path.find('/', start);
        auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

inline bool is_digest(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

inline void check_entry(const ManifestEntry& entry)
{
    require(validate_manifest_entry(entry).has_value(), "an accepted entry passes the entry rules");
    require(is_plain_relative(entry.path), "an entry's path stays below the game folder");
    require(is_plain_relative(entry.object) && entry.object.starts_with("versionado/"),
            "an entry's object stays below versionado/");
    require(is_valid_utf8(entry.path) && is_valid_utf8(entry.object), "names are UTF-8");
    // The digests name files in the temporary folder.
    require(is_digest(entry.hash) && is_digest(entry.object_hash), "digests are 64 lowercase hex digits");
    auto destination = destination_path(game_root(), entry.path);
    require(destination.has_value(), "an accepted path has a place in the game folder");
    require(destination->string() == game_root().string() + "/" + entry.path,
            "an accepted path lands where it says, below the game folder");
}

inline bool fold_equal(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        char a = left[i] >= 'A' && left[i] <= 'Z' ? static_cast<char>(left[i] - 'A' + 'a') : left[i];
        char b = right[i] >= 'A' && right[i] <= 'Z' ? static_cast<char>(right[i] - 'A' + 'a') : right[i];
        if (a != b)
            return false;
    }
    return true;
}

// Windows folds case: two spellings of one path would be one file. One
// spelling on two lines must say the same thing twice.
inline void check_no_case_collision(const std::vector<ManifestEntry>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t k = i + 1; k < entries.size(); ++k) {
            if (entries[i].path != entries[k].path)
                require(!fold_equal(entries[i].path, entries[k].path), "no two spellings of one path");
            else
                require(entries[i] == entries[k], "one path, one line");
        }
}

// An accepted text: one entry per non-blank line, each as the second reader
// reads that line, each within the rules.
inline void check_accepted(std::string_view text, const std::vector<ManifestEntry>& entries)
{
    auto lines = model_lines(text);
    require(lines.size() == entries.size(), "one entry per non-blank line");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto expected = model_entry(lines[i]);
        require(expected.has_value(), "the document reader accepts every accepted line");
        require(*expected == entries[i], "both readers read a line the same");
        check_entry(entries[i]);
    }
    check_no_case_collision(entries);
}

} // namespace quorl::fuzz
