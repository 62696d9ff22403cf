// The signed index "files.txt": its reader, its acceptance rules, the
// manifest it selects and the check of that manifest's bytes. The bytes are
// signed, but the reader also sees whatever a server sends before the
// signature is checked against them.

#include <cstddef>
#include <cstdint>

#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "format/key_statement.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

bool same_index(const MainIndex& left, const MainIndex& right)
{
    auto same_launcher = [](const std::optional<LauncherUpdate>& a, const std::optional<LauncherUpdate>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return !a || (a->version == b->version && a->object == b->object && a->hash == b->hash);
    };
    auto same_patches = [](const std::optional<PatchListRef>& a, const std::optional<PatchListRef>& b) {
        if (a.has_value() != b.has_value())
            return false;
        return !a || (a->list == b->list && a->size == b->size && a->hash == b->hash);
    };
    const auto& l = left.manifests;
    const auto& r = right.manifests;
    return left.schema == right.schema && left.server == right.server && left.build_id == right.build_id
        && left.base_url == right.base_url && left.hash == right.hash && left.compression == right.compression
        && l.system == r.system && l.client == r.client && l.system_size == r.system_size
        && l.client_size == r.client_size && l.system_hash == r.system_hash && l.client_hash == r.client_hash
        && same_launcher(left.launcher, right.launcher) && same_patches(left.patches, right.patches)
        && left.mirrors == right.mirrors && left.release == right.release && left.expires == right.expires
        && left.product == right.product && left.channel == right.channel && left.keys == right.keys;
}

void check_promise(const MainIndex& index, bool full_check, std::span<const std::byte> bytes)
{
    const auto promise = selected_manifest(index, full_check);
    const auto& refs = index.manifests;
    require(promise.path == (full_check ? refs.client : refs.system), "the promise names the selected manifest");
    require(promise.size == (full_check ? refs.client_size : refs.system_size), "the promise keeps the signed size");
    require(promise.hash == (full_check ? refs.client_hash : refs.system_hash), "the promise keeps the signed hash");
    require(manifest_read_limit(promise) == promise.size.value_or(max_unsigned_manifest_bytes),
            "reads stop at the signed size, else at the cap");

    // Any bytes will do as a manifest: the index's own are at hand.
    auto checked = check_manifest_bytes(promise, bytes);
    if (promise.size && *promise.size != bytes.size())
        require(!checked, "bytes of another length than the signed one are refused");
    if (!promise.size && !promise.hash)
        require(checked.has_value(), "nothing promised, nothing to refuse");
    if (checked && promise.hash)
        require(promise.hash->size() == 64, "only a whole digest can match");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    const auto bytes = fuzz::as_bytes(text);
    auto index = parse_main_index(bytes);
    if (!index) {
        require(!index.error().chain().empty(), "a refusal says why");
        return 0;
    }

    // JSON has no place for a raw NUL; bytes after one would be signed yet
    // unread, and another reader would see another document.
    require(text.find('\0') == std::string_view::npos, "an index is one JSON value and nothing else");

    // What the publisher writes reads back as the same index, and writing
    // that again gives the same bytes: the signed text means one thing.
    const auto written = write_main_index(*index);
    auto reread = parse_main_index(fuzz::as_bytes(written));
    require(reread.has_value(), "a written index reads back");
    require(same_index(*index, *reread), "a written index reads back unchanged");
    require(write_main_index(*reread) == written, "writing is stable");

    // A launcher compares these with numbers and clocks of its own.
    require(!index->release || *index->release <= max_trust_number, "a release number is below 2^63");
    require(!index->keys || *index->keys <= max_trust_number, "a statement number is below 2^63");
    require(!index->expires || parse_utc_time(*index->expires).has_value(), "an expiry is a time");

    if (accept_main_index(*index)) {
        require(index->schema == 1 && index->hash == "blake3" && index->compression == "zstd",
                "only the one known format is accepted");
    }
    check_promise(*index, false, bytes);
    check_promise(*index, true, bytes);
    return 0;
}
