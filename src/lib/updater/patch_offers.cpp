/*
 * Turns the patch list a release pins into the patches each mismatching file could use. The list
 * is fetched and held to its pin first, then its lines are joined by path with the mismatches and
 * with what the scan saw on disk, and last one line is picked by the digest of the file's present
 * content. No state is kept between these steps: the offers own copies of their lines.
 */
#include "updater/patch_offers.hpp"

#include <algorithm>
#include <string_view>

#include "core/hash.hpp"
#include "net/url.hpp"

namespace quorl {

Result<std::vector<PatchEntry>> fetch_patch_list(HttpClient& client, Mirrors& sources, const PatchListRef& pin)
{
    // Signed, but held in memory whole: no larger than a manifest may be.
    if (pin.size > max_unsigned_manifest_bytes)
        return std::unexpected(make_error("patch list {} is larger than {} bytes", pin.list,
                                          max_unsigned_manifest_bytes));
    // Size and digest are tested inside the callback, so that wrong bytes count as an error of
    // that source and not as its success.
    auto fetch_from = [&](const std::string&, const std::string& url) -> Result<HttpBody> {
        QUORL_ASSIGN_OR_RETURN(auto body, client.get(url, pin.size, pin.size));
        if (body.truncated || body.bytes.size() != pin.size)
            return std::unexpected(make_error("patch list size mismatch for {}", pin.list));
        if (hash_bytes(body.bytes) != pin.hash)
            return std::unexpected(make_error("patch list hash mismatch for {}", pin.list));
        return body;
    };
    QUORL_ASSIGN_OR_RETURN(auto body, sources.first_success(pin.list, nullptr, fetch_from));
    return parse_patch_list({ reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size() });
}

PatchOffers offer_patches(const std::vector<PatchEntry>& list, const std::vector<ManifestEntry>& mismatches,
                          const LocalContents& seen)
{
    std::map<std::string_view, const ManifestEntry*> by_path;
    for (const auto& entry : mismatches)
        by_path.emplace(entry.path, &entry);

    PatchOffers offers;
    for (const auto& line : list) {
        auto entry = by_path.find(line.path);
        auto local = seen.find(line.path);
        if (entry == by_path.end() || local == seen.end())
            continue;
        const ManifestEntry& wanted = *entry->second;
        // An object of 1000 bytes admits a patch of 999 bytes, not one of 1000.
        if (line.to_hash != wanted.hash || line.to_size != wanted.size || line.patch_size >= wanted.object_size
            || line.from_size != local->second.size)
            continue;
        // With no digest from the scan, size alone admits a line, so one choice may hold lines for
        // several bases.
        if (local->second.hash && line.from_hash != *local->second.hash)
            continue;
        auto& choice = offers[line.path];
        choice.local_hash = local->second.hash;
        choice.lines.push_back(line);
    }
    return offers;
}

const PatchEntry* patch_for_base(const PatchChoice& choice, const std::string& local_hash)
{
    // The pointer leads into `choice.lines` and lasts only as long as they stay unchanged.
    auto found = std::ranges::find(choice.lines, local_hash, &PatchEntry::from_hash);
    return found == choice.lines.end() ? nullptr : &*found;
}

} // namespace quorl
