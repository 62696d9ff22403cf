/*
 * Turns manifest text in JSON Lines into checked entries, and entries back into such text. Parsing
 * checks each entry as it is read, so that an error can name its line, then checks the list as a
 * whole for paths that differ only in case. The checks can also be called on entries that did not
 * come from text. Writing makes one line per entry and sends the lines out in batches, without
 * running those checks.
 */
#include "quorl/manifest.hpp"

#include <unordered_map>

#include "json_fields.hpp"
#include "platform/platform.hpp"
#include "quorl/paths.hpp"

namespace quorl {

namespace {

using json_fields::ObjectReader;

constexpr std::string_view object_prefix = "versionado/";
constexpr std::size_t digest_text_length = 64;

// Returns a view into the same text, not a copy. For " a b\r" the first kept index is 1 and the
// last is 3, which gives the three characters "a b".
std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Stops at the first field that cannot be read. It only reads the values; whether paths and hashes
// are acceptable is for validate_manifest_entry.
Result<ManifestEntry> read_entry(std::string_view line)
{
    QUORL_ASSIGN_OR_RETURN(auto document, json_fields::parse_document(line));
    QUORL_ASSIGN_OR_RETURN(auto fields, ObjectReader::from(document));
    ManifestEntry entry;
    QUORL_ASSIGN_OR_RETURN(entry.path, fields.string("path"));
    QUORL_ASSIGN_OR_RETURN(entry.size, fields.u64("size"));
    QUORL_ASSIGN_OR_RETURN(entry.hash, fields.string("hash"));
    QUORL_ASSIGN_OR_RETURN(entry.object, fields.string("object"));
    QUORL_ASSIGN_OR_RETURN(entry.object_size, fields.u64("object_size"));
    QUORL_ASSIGN_OR_RETURN(entry.object_hash, fields.string("object_hash"));
    return entry;
}

// The ordered JSON type keeps the keys in the order they are set here, so equal entries give
// identical lines. That matters to anything that hashes or compares the written file.
Result<std::string> entry_line(const ManifestEntry& entry)
{
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["path"] = entry.path;
    line["size"] = entry.size;
    line["hash"] = entry.hash;
    line["object"] = entry.object;
    line["object_size"] = entry.object_size;
    line["object_hash"] = entry.object_hash;
    try {
        return line.dump() + "\n";
    } catch (const nlohmann::ordered_json::exception& exception) {
        // Only ill-formed UTF-8 in a string gets here.
        return std::unexpected(
            json_fields::error_from(exception).context(fmt::format("cannot write manifest entry {}", entry.path)));
    }
}

} // namespace

// Stops at the first bad line and returns no partial list. Empty text, or text of blank lines
// alone, gives an empty list and no error.
Result<std::vector<ManifestEntry>> parse_jsonl_manifest(std::string_view text)
{
    std::vector<ManifestEntry> entries;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        auto end = text.find('\n');
        // A "\r" before the "\n" goes with the blanks that trimming removes.
        auto line = trim(text.substr(0, end));
        // The last line may lack its "\n"; then everything left is consumed, which ends the loop.
        // The line taken above stays valid, since this moves only the view and not the characters.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty())
            continue;

        auto entry = read_entry(line);
        if (!entry)
            return std::unexpected(
                std::move(entry).error().context(fmt::format("invalid manifest JSONL line {}", line_number)));
        if (auto valid = validate_manifest_entry(*entry); !valid)
            return std::unexpected(
                std::move(valid).error().context(fmt::format("invalid manifest entry at line {}", line_number)));
        entries.push_back(std::move(*entry));
    }
    // Checks each entry a second time, but only this pass sees them together and can find
    // colliding paths.
    QUORL_TRY(validate_manifest_entries(entries));
    return entries;
}

Result<void> validate_manifest_entry(const ManifestEntry& entry)
{
    QUORL_TRY(validate_manifest_path(entry.path, false));
    QUORL_TRY(validate_manifest_path(entry.object, true));
    // The path check above was told to allow any top-level folder for objects, so the one folder
    // they may be in is enforced here.
    if (!entry.object.starts_with(object_prefix))
        return std::unexpected(make_error("object must be under versionado/: {}", entry.object));
    if (entry.hash.size() != digest_text_length || entry.object_hash.size() != digest_text_length)
        return std::unexpected(make_error("manifest hashes must be 64-char BLAKE3 hex strings"));
    return {};
}

Result<void> validate_manifest_entries(const std::vector<ManifestEntry>& entries)
{
    // Windows folds case, so two spellings of one path would be one file
    // written twice with different content.
    std::unordered_map<std::string, std::string_view> spelling_by_folded_path;
    for (const auto& entry : entries) {
        QUORL_TRY(validate_manifest_entry(entry));
        // The key is the folded path, and the value is a view of the first spelling seen, held by
        // the entry, so the entries must stay unchanged while the map lives. "system/A.dll" and
        // "system/a.dll" share the key "system/a.dll"; the second finds the slot taken with
        // another spelling and is refused.
        auto [slot, inserted] = spelling_by_folded_path.try_emplace(ascii_lowercase(entry.path), entry.path);
        // The same spelling twice is one file listed twice, not a collision.
        if (!inserted && slot->second != entry.path)
            return std::unexpected(
                make_error("case-insensitive path collision between {} and {}", slot->second, entry.path));
    }
    return {};
}

// Writes straight to the named file, so an error part way leaves only the batches flushed until
// then.
Result<void> write_jsonl_manifest(const std::filesystem::path& file, const std::vector<ManifestEntry>& entries)
{
    auto opened = platform::File::create_write(file);
    if (!opened)
        return std::unexpected(
            std::move(opened).error().context(fmt::format("failed to create {}", platform::display(file))));
    auto& out = *opened;

    // Entries are a few hundred bytes; batching them keeps the system calls few.
    constexpr std::size_t flush_at = 1 << 20;
    std::string buffer;
    auto flush = [&]() -> Result<void> {
        QUORL_TRY(out.write_all(std::as_bytes(std::span(buffer))));
        buffer.clear();
        return {};
    };
    for (const auto& entry : entries) {
        QUORL_ASSIGN_OR_RETURN(auto line, entry_line(entry));
        buffer += line;
        // Tested after the line is added, so the buffer can pass 1,048,576 bytes by part of one
        // line, and no line is split between batches.
        if (buffer.size() >= flush_at)
            QUORL_TRY(flush());
    }
    // Sends the last lines, which did not fill a batch; without it a small manifest would come out
    // empty.
    QUORL_TRY(flush());
    // An error at closing is the caller's too: the file counts as written only if this succeeds.
    return out.close();
}

} // namespace quorl
