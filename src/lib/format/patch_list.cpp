#include "format/patch_list.hpp"

#include <tuple>

#include "core/hex.hpp"
#include "format/jsonl_records.hpp"
#include "format/manifest_paths.hpp"
#include "format/patch_codec.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

// The entry's keys, in the order of the format.
constexpr jsonl::Fields<PatchEntry, 8> entry_fields { {
    { "path", &PatchEntry::path },
    { "from_hash", &PatchEntry::from_hash },
    { "from_size", &PatchEntry::from_size },
    { "to_hash", &PatchEntry::to_hash },
    { "to_size", &PatchEntry::to_size },
    { "patch", &PatchEntry::patch },
    { "patch_size", &PatchEntry::patch_size },
    { "patch_hash", &PatchEntry::patch_hash },
} };

constexpr jsonl::LineErrors line_errors {
    .unreadable = "invalid patch list JSONL line {}",
    .invalid = "invalid patch list entry at line {}",
};

// The publisher's order; the list holds at most one patch for each earlier
// content of a file, so that a reader never has two to choose from.
Result<void> check_order(const PatchEntry& earlier, const PatchEntry& later)
{
    const auto key = [](const PatchEntry& entry) { return std::tie(entry.path, entry.from_hash); };
    if (key(earlier) == key(later))
        return std::unexpected(make_error("two patches for {} from {}", later.path, later.from_hash));
    if (key(later) < key(earlier))
        return std::unexpected(make_error("patch for {} from {} is out of order: the list is sorted by path, "
                                          "then by from_hash",
                                          later.path, later.from_hash));
    return {};
}

} // namespace

std::string patch_object_name(std::string_view patch_hash)
{
    return fmt::format("{}{}/{}.patch", names::object_prefix, patch_hash.substr(0, 2), patch_hash);
}

Result<void> validate_patch_entry(const PatchEntry& entry)
{
    QUORL_TRY(validate_manifest_path(entry.path, false));
    // The hashes name files in the temporary folder and on the site: only
    // hex digits, which lead nowhere else.
    if (!is_digest_text(entry.from_hash) || !is_digest_text(entry.to_hash) || !is_digest_text(entry.patch_hash))
        return std::unexpected(make_error("patch list hashes must be 64-char BLAKE3 hex strings"));
    if (entry.from_hash == entry.to_hash)
        return std::unexpected(make_error("patch for {} gives the content it applies to", entry.path));
    if (entry.from_size > max_patch_content_bytes || entry.to_size > max_patch_content_bytes)
        return std::unexpected(make_error("patch for {} covers more than {} bytes", entry.path, max_patch_content_bytes));
    if (entry.patch_size == 0)
        return std::unexpected(make_error("patch for {} is empty", entry.path));
    if (const auto expected = patch_object_name(entry.patch_hash); entry.patch != expected)
        return std::unexpected(make_error("patch for {} must be named {}: {}", entry.path, expected, entry.patch));
    return {};
}

Result<std::vector<PatchEntry>> parse_patch_list(std::string_view text)
{
    // A list has a line for each changed file of each earlier release given
    // to the publisher: read in one run, unlike a manifest.
    std::vector<PatchEntry> entries(jsonl::count_lines(text));
    auto parsed = jsonl::parse_lines(text, text.data() + text.size(), std::span(entries), entry_fields,
                                     validate_patch_entry, line_errors);
    if (parsed.failure)
        return std::unexpected(std::move(parsed).failure_at(0));
    entries.resize(parsed.records);
    for (std::size_t i = 1; i < entries.size(); ++i)
        QUORL_TRY(check_order(entries[i - 1], entries[i]));
    return entries;
}

Result<void> write_patch_list(const std::filesystem::path& file, const std::vector<PatchEntry>& entries)
{
    // A list its readers would refuse costs every player every patch, and
    // nothing would say so: refused here instead, where a publisher sees it.
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto valid = validate_patch_entry(entry);
        if (valid && i > 0)
            valid = check_order(entries[i - 1], entry);
        if (!valid)
            return std::unexpected(std::move(valid).error().context(
                fmt::format("cannot write patch list {}", platform::display(file))));
        QUORL_ASSIGN_OR_RETURN(auto line, add_context(jsonl::record_line(entry, entry_fields),
                                                      fmt::format("cannot write patch list entry {}", entry.path)));
        text += line;
    }
    auto opened = platform::File::create_write(file);
    if (!opened)
        return std::unexpected(
            std::move(opened).error().context(fmt::format("failed to create {}", platform::display(file))));
    QUORL_TRY(opened->write_all(std::as_bytes(std::span(text))));
    return opened->close();
}

} // namespace quorl
