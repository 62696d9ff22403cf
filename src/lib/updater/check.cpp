#include "quorl/check.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "format/key_signatures.hpp"
#include "format/manifest.hpp"
#include "format/release_order.hpp"
#include "format/signature.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "net/url.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "updater/disk_space.hpp"
#include "updater/find_mismatches.hpp"
#include "updater/hash_cache.hpp"
#include "updater/patch_offers.hpp"
#include "updater/release_trust.hpp"
#include "updater/repair.hpp"
#include "updater/running_executable.hpp"

namespace quorl {

namespace {

Result<HttpBody> get_capped(HttpClient& client, const std::string& url, std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto body, client.get(url, limit));
    if (body.truncated)
        return std::unexpected(make_error("response from {} is larger than {} bytes", url, limit));
    return body;
}

// Reads no further than the signed length, then holds the bytes to the
// signed length and digest before anything parses them.
Result<Manifest> fetch_manifest(Runtime& runtime, HttpClient& client, Mirrors& sources,
                                const ManifestPromise& promise, const std::function<void()>& text_gone)
{
    std::uint64_t limit = manifest_read_limit(promise);
    auto fetch_from = [&](const std::string&, const std::string& url) -> Result<HttpBody> {
        QUORL_ASSIGN_OR_RETURN(auto body, client.get(url, limit, promise.size.value_or(0)));
        if (body.truncated && !promise.size)
            return std::unexpected(make_error("response from {} is larger than {} bytes", url, limit));
        if (body.truncated)
            return std::unexpected(make_error("manifest size mismatch for {}", promise.path));
        QUORL_TRY(check_manifest_bytes(promise, body.bytes));
        return body;
    };
    QUORL_ASSIGN_OR_RETURN(auto body, sources.first_success(promise.path, nullptr, fetch_from));
    return read_manifest(std::move(body.bytes), runtime, text_gone);
}

// Opens an existing cache and reads its rows on a worker, while the driving
// thread gets the entries ready. A missing cache stays missing (none): it is
// created only once the manifest is accepted, so that a refused release
// leaves the game folder as it was.
using ExistingCache = Result<std::optional<LocalHashCache>>;
std::future<ExistingCache> read_existing_cache_on_worker(Runtime& runtime, std::filesystem::path file)
{
    auto opened = std::make_shared<std::promise<ExistingCache>>();
    auto future = opened->get_future();
    runtime.submit([opened, file = std::move(file)] {
        if (!platform::file_metadata(file)) {
            opened->set_value(std::optional<LocalHashCache>());
            return;
        }
        auto cache = LocalHashCache::open(file);
        if (!cache) {
            opened->set_value(std::unexpected(std::move(cache).error()));
            return;
        }
        if (auto loaded = cache->load_rows(); !loaded) {
            opened->set_value(std::unexpected(std::move(loaded).error()));
            return;
        }
        opened->set_value(std::optional<LocalHashCache>(std::move(*cache)));
    });
    return future;
}

std::string first_paths(const std::vector<ManifestEntry>& entries, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < std::min(count, entries.size()); ++i) {
        if (i)
            joined += ", ";
        joined += entries[i].path;
    }
    return joined;
}

Result<void> remove_tree_of(const std::filesystem::path& path)
{
    return add_context(platform::remove_tree(path), fmt::format("failed to remove {}", platform::display(path)));
}

// How long a run waits, twice at most, for a site in the middle of a
// release's upload to serve the whole of one release.
using std::chrono_literals::operator""ms;
constexpr std::array index_pauses { 500ms, 1500ms };

struct SignedIndex {
    MainIndex index;
    std::string objects_base_url;
};

Result<SignedIndex> fetch_signed_index(HttpClient& client, const std::string& configured_base_url,
                                       TrustPosition& trust, const IndexExpectations& expected)
{
    auto base = normalize_base_url(configured_base_url);
    // Statements come from the operator's site alone, as the index does.
    const DocumentFetch fetch = [&](std::string_view name,
                                    std::uint64_t limit) -> Result<std::optional<std::vector<std::byte>>> {
        const auto url = join_url(base, name);
        QUORL_ASSIGN_OR_RETURN(auto body, client.get_if_present(url, limit));
        if (!body)
            return std::nullopt;
        if (body->truncated)
            return std::unexpected(make_error("response from {} is larger than {} bytes", url, limit));
        return std::move(body->bytes);
    };
    // While an operator uploads a release, the site may serve one release's
    // index beside the other's signatures (or a statement the index needs
    // not yet) for a moment: the pair is read again after a pause, twice at
    // most, before the signature is refused.
    HttpBody index_body;
    for (std::size_t attempt = 0;; ++attempt) {
        QUORL_ASSIGN_OR_RETURN(index_body, get_capped(client, join_url(base, names::index_file), max_index_bytes));
        QUORL_ASSIGN_OR_RETURN(auto signatures, fetch_index_signatures(fetch));
        QUORL_TRY(take_newer_statements(trust, fetch));
        auto verified = check_index_signatures(index_body.bytes, signatures, trust);
        if (verified)
            break;
        // Signatures go up before their index: signatures newer than the
        // index just read usually have their index there already.
        QUORL_ASSIGN_OR_RETURN(index_body, get_capped(client, join_url(base, names::index_file), max_index_bytes));
        if (check_index_signatures(index_body.bytes, signatures, trust))
            break;
        if (attempt == index_pauses.size())
            return std::unexpected(std::move(verified).error());
        std::this_thread::sleep_for(index_pauses[attempt]);
    }
    QUORL_ASSIGN_OR_RETURN(auto index, parse_main_index(index_body.bytes));
    QUORL_TRY(check_index_claims(index, trust, expected));

    auto objects_base = normalize_base_url(index.base_url);
    if (objects_base == "/") // blank in the index: the configured base serves everything
        objects_base = base;
    return SignedIndex { std::move(index), std::move(objects_base) };
}

// The folder's trust state, read when the run starts and written back
// whenever it moved: a statement taken stays taken even when the release
// that came with it is refused.
class FolderTrust {
public:
    FolderTrust(const std::filesystem::path& game_root, const std::string& anchor_hex)
        : m_file(game_root / names::trust_state_file)
        , m_position(starting_position(read_trust_state(m_file), anchor_hex))
        , m_saved(m_position.state())
    {
    }

    TrustPosition& position() { return m_position; }

    Result<void> save()
    {
        auto state = m_position.state();
        if (state.anchor == m_saved.anchor && state.statement == m_saved.statement
            && state.highest_release == m_saved.highest_release)
            return {};
        QUORL_TRY(write_trust_state(m_file, state));
        m_saved = std::move(state);
        return {};
    }

    // Only once every file matches the release: a run that failed half way
    // may be followed by the release the folder had.
    Result<void> record_installed(const MainIndex& index)
    {
        m_position.highest_release = std::max(m_position.highest_release, index.release.value_or(0));
        return save();
    }

private:
    std::filesystem::path m_file;
    TrustPosition m_position;
    TrustState m_saved;
};

// One run against one signed index, once the run holds the game folder.
Result<CheckSummary> check_against(Runtime& runtime, const UpdateConfig& config, const ProgressCallback& progress,
                                   const std::optional<std::set<std::string>>& filter,
                                   const std::shared_ptr<HttpClient>& client, const SignedIndex& signed_index)
{
    QUORL_TRY(accept_main_index(signed_index.index));

    auto promise = selected_manifest(signed_index.index, config.full_check);
    const bool pinned = promise.size && promise.hash;
    // Without the pins, an older signed index replayed by anyone would vouch
    // for whatever manifest the server sends.
    if (!pinned && !config.accept_unpinned_manifests)
        return std::unexpected(make_error(
            "the signed index does not give the size and hash of manifest {}: refusing an unpinned manifest",
            promise.path));
    const auto cache_file = config.game_root / names::hash_cache_file;
    report(progress, { status::downloading_manifest, promise.path, 0, 1 });
    auto sources = std::make_shared<Mirrors>(signed_index.objects_base_url, signed_index.index.mirrors);
    // What a manifest without its pins says is taken on the word of the
    // place that serves it: the operator's own, never a mirror.
    Mirrors site_alone(signed_index.objects_base_url);
    // The rows are read once the manifest's text is gone, not beside it:
    // 100,000 rows and a 30 MB text at once would raise the run's peak memory
    // by half. The entries are joined, checked, filtered meanwhile.
    std::future<ExistingCache> cache_reading;
    QUORL_ASSIGN_OR_RETURN(auto entries,
                           fetch_manifest(runtime, *client, pinned ? *sources : site_alone, promise,
                                          [&] { cache_reading = read_existing_cache_on_worker(runtime, cache_file); }));

    if (filter)
        entries.erase_if([&](std::string_view path) { return !filter->contains(ascii_lowercase(path)); });
    QUORL_TRY(exclude_running_executable(config.game_root, entries));

    QUORL_ASSIGN_OR_RETURN(auto existing_cache, cache_reading.get());
    QUORL_ASSIGN_OR_RETURN(auto cache, existing_cache ? std::move(*existing_cache) : LocalHashCache::open(cache_file));
    // Patches need what the scan learnt of the files they would start from.
    const auto& patch_list = signed_index.index.patches;
    const bool patches_wanted = config.use_patches && patch_list.has_value();
    LocalContents seen;
    QUORL_ASSIGN_OR_RETURN(auto mismatches, find_mismatches(runtime, config.game_root, entries, progress,
                                                            config.concurrency, cache, patches_wanted ? &seen : nullptr));

    CheckSummary summary { .files_checked = entries.size(), .files_repaired = mismatches.size() };
    if (!mismatches.empty()) {
        QUORL_TRY(require_room_for_repairs(config.game_root, mismatches, config.concurrency));
        // A patch can only save bytes: a list that cannot be had, or that
        // is not the one the index pins, leaves the run to whole objects.
        PatchOffers offers;
        // A patch starts from a file that is there: with every mismatching
        // file missing, the list could offer nothing.
        if (patches_wanted && !seen.empty()) {
            // Asked for as often as a file would be: on a flaky link one cut
            // transfer would otherwise send every file whole.
            auto list = fetch_patch_list(*client, *sources, *patch_list);
            for (std::uint8_t attempt = 1; !list && attempt < config.max_attempts; ++attempt)
                list = fetch_patch_list(*client, *sources, *patch_list);
            if (list)
                offers = offer_patches(*list, mismatches, seen);
            else
                summary.patch_list_refused = list.error().chain();
        }
        // A patch starts from a copy of the player's file, which needs room
        // of its own: where the copies do not fit, the whole objects, which
        // fit, are fetched instead.
        if (!offers.empty()) {
            if (auto room = require_room_for_repairs(config.game_root, mismatches, config.concurrency, offers);
                !room) {
                summary.patch_list_refused = room.error().chain();
                offers.clear();
            }
        }
        // Counted in the room just checked, so it fits in 64 bits.
        const auto kept_allowance = kept_downloads_allowance(mismatches, config.concurrency).value_or(0);
        QUORL_ASSIGN_OR_RETURN(auto totals, repair_until_clean(client, sources, config.game_root,
                                                               std::move(mismatches), progress, config.concurrency,
                                                               config.max_attempts, kept_allowance,
                                                               std::move(offers), config.patch_memory));
        summary.bytes_downloaded = totals.downloaded;
        summary.files_patched = totals.patched;
    }

    // With nothing repaired, the detection's look at every file is the
    // validation's: each one matched moments ago in this run, which holds the
    // folder's lock. Repairs are looked at again, every file with them.
    std::vector<ManifestEntry> remaining;
    if (summary.files_repaired == 0) {
        report_all_in_sync(entries, progress);
    } else {
        QUORL_ASSIGN_OR_RETURN(remaining, find_mismatches(runtime, config.game_root, entries, progress,
                                                          config.concurrency, cache));
    }
    if (!remaining.empty())
        return std::unexpected(make_error("final validation failed for {} files: {}", remaining.size(),
                                          first_paths(remaining, 5)));

    report(progress, { status::client_in_sync, std::nullopt, summary.files_checked, summary.files_checked });
    return summary;
}

} // namespace

Result<CheckSummary> check_and_repair(Runtime& runtime, UpdateConfig config, ProgressCallback progress)
{
    return check_and_repair_filtered(runtime, std::move(config), std::move(progress), std::nullopt);
}

Result<CheckSummary> check_and_repair_paths(Runtime& runtime, UpdateConfig config, ProgressCallback progress,
                                            std::span<const std::string> paths)
{
    std::set<std::string> filter;
    for (const auto& path : paths)
        filter.insert(ascii_lowercase(path));
    return check_and_repair_filtered(runtime, std::move(config), std::move(progress), std::move(filter));
}

Result<CheckSummary> check_and_repair_filtered(Runtime& runtime, UpdateConfig config, ProgressCallback progress,
                                               std::optional<std::set<std::string>> filter)
{
    // Two runs on one folder would truncate each other's temporary files.
    QUORL_ASSIGN_OR_RETURN(auto lock, add_context(platform::FolderLock::try_acquire(config.game_root),
                                                  fmt::format("failed to lock the game folder {}",
                                                              platform::display(config.game_root))));
    if (!lock)
        return std::unexpected(make_error("another check is running on the game folder {}",
                                          platform::display(config.game_root)));
    if (config.clear_local_state)
        QUORL_TRY(remove_tree_of(config.game_root / names::hash_cache_file));
    // What the repairs leave in the temporary folder goes when the run ends,
    // failed or not: a full disk must not stay full until the next start.
    // What a run that was killed left goes now: this run's counts never saw
    // those partial downloads, so it must not take them for its own.
    const auto temporary_folder = config.game_root / names::temporary_folder;
    QUORL_TRY(remove_tree_of(temporary_folder));
    struct RemoveOnExit {
        std::filesystem::path folder;
        ~RemoveOnExit() { (void)platform::remove_tree(folder); }
    } temporary_files { temporary_folder };

    QUORL_ASSIGN_OR_RETURN(auto client, HttpClient::create({
                                            .connect_timeout = config.connect_timeout,
                                            .stall_timeout = config.stall_timeout,
                                            .min_receive_rate = config.min_download_rate,
                                            .extra_ca_file = config.extra_ca_file,
                                            .allow_plain_http = is_plain_http(config.base_url),
                                            .max_receive_rate = config.max_download_rate,
                                        }));

    report(progress, { status::downloading_index, std::nullopt, 0, 1 });
    QUORL_ASSIGN_OR_RETURN(auto anchor, verifying_key(config.public_key_hex));
    FolderTrust trust(config.game_root, to_hex(anchor));
    const IndexExpectations expected { .product = config.product, .channel = config.channel, .now = utc_now() };
    auto fetched = fetch_signed_index(*client, config.base_url, trust.position(), expected);
    QUORL_TRY(trust.save());
    QUORL_ASSIGN_OR_RETURN(auto signed_index, std::move(fetched));
    auto checked = check_against(runtime, config, progress, filter, client, signed_index);
    if (checked) {
        QUORL_TRY(trust.record_installed(signed_index.index));
        return checked;
    }
    // A release switched while this run read it names files the site may
    // no longer have, or not yet (a 404, a file that fails its pin): the
    // manifests of a new release go up before its index. The index is read
    // again, after the same pauses as a signature that fails, until it is a
    // later release that verifies, which gets one more run. An index that
    // stays the same, or names an earlier release (a CDN node that has not
    // seen the upload yet), leaves the run's own error: going on with it
    // would roll back files the player already has.
    for (std::size_t attempt = 0;; ++attempt) {
        auto newer = fetch_signed_index(*client, config.base_url, trust.position(), expected);
        QUORL_TRY(trust.save());
        if (newer && is_later_release(newer->index, signed_index.index)) {
            // Its partial downloads are of the earlier release's attempts.
            QUORL_TRY(remove_tree_of(temporary_folder));
            auto again = check_against(runtime, config, progress, filter, client, *newer);
            if (again)
                QUORL_TRY(trust.record_installed(newer->index));
            return again;
        }
        if (attempt == index_pauses.size())
            return checked;
        std::this_thread::sleep_for(index_pauses[attempt]);
    }
}

} // namespace quorl
