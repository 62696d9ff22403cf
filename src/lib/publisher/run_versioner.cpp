#include "quorl/publisher.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "format/key_statement.hpp"
#include "format/manifest.hpp"
#include "format/patch_list.hpp"
#include "net/url.hpp"
#include "publisher/key_statement_folder.hpp"
#include "publisher/previous_release.hpp"
#include "publisher/publisher_table.hpp"
#include "publisher/release_signing.hpp"
#include "publisher/steps.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

std::string build_id_at(UtcSeconds time)
{
    // The stamp's digits are the release number's, with a dash.
    const auto digits = std::to_string(release_number_at(time));
    return digits.substr(0, 8) + "-" + digits.substr(8);
}

// A list the index pins by its length and BLAKE3.
struct PinnedFile {
    std::uint64_t size = 0;
    std::string hash;
};

Result<PinnedFile> pin(const std::filesystem::path& file)
{
    QUORL_ASSIGN_OR_RETURN(auto metadata, platform::file_metadata(file));
    QUORL_ASSIGN_OR_RETURN(auto hash, hash_file(file));
    return PinnedFile { metadata.size, std::move(hash) };
}

// A list is served twice: under its fixed name, for whoever looks there, and
// under "versionado/" named by its own BLAKE3, the name the index gives. A
// name that never changes its bytes can be cached for ever, and a launcher
// that reads an index and a list uploaded at different times fetches the one
// the index pins, not whatever the fixed name holds at that moment.
std::string content_name_for_hash(std::string_view hash)
{
    return fmt::format("{}{}/{}.txt", names::object_prefix, hash.substr(0, 2), hash);
}

// The list at `fixed_name` is written; copies it under its content name.
Result<PinnedFile> serve_by_content(const std::filesystem::path& publish_root, std::string_view fixed_name,
                                    std::string& content_name)
{
    const auto file = publish_root / path_from_utf8(fixed_name);
    QUORL_ASSIGN_OR_RETURN(auto pinned, pin(file));
    content_name = content_name_for_hash(pinned.hash);
    const auto copy = publish_root / path_from_utf8(content_name);
    // Two lists with the same bytes (both manifests of an empty client)
    // share the name.
    QUORL_ASSIGN_OR_RETURN(auto existing, platform::entry_kind(copy));
    if (!existing) {
        QUORL_TRY(platform::create_folders(copy.parent_path()));
        QUORL_TRY(add_context(platform::copy_file(file, copy), fmt::format("failed to write {}", content_name)));
    }
    return pinned;
}

Result<PinnedFile> write_manifest(const std::filesystem::path& publish_root, std::string_view fixed_name,
                                  const std::vector<ManifestEntry>& entries, std::string& content_name)
{
    QUORL_TRY(write_jsonl_manifest(publish_root / path_from_utf8(fixed_name), entries));
    return serve_by_content(publish_root, fixed_name, content_name);
}

// None when no patch was kept: the index then says nothing of patches.
Result<std::optional<PatchListRef>> write_patches(const std::filesystem::path& publish_root,
                                                  const std::vector<PatchEntry>& entries)
{
    if (entries.empty())
        return std::nullopt;
    const auto file = publish_root / names::patch_list_file;
    QUORL_TRY(add_context(write_patch_list(file, entries), fmt::format("failed to write {}", names::patch_list_file)));
    PatchListRef ref;
    QUORL_ASSIGN_OR_RETURN(auto pinned, serve_by_content(publish_root, names::patch_list_file, ref.list));
    ref.size = pinned.size;
    ref.hash = std::move(pinned.hash);
    return ref;
}

// The highest release number of the folders a release follows: what the
// publish root held before (about to be replaced) and the previous releases.
// A folder without a readable index has none.
std::uint64_t highest_earlier_release(const VersionerConfig& config)
{
    std::vector<std::filesystem::path> folders { config.publish_root };
    folders.insert(folders.end(), config.previous_releases.begin(), config.previous_releases.end());
    std::uint64_t highest = 0;
    for (const auto& folder : folders) {
        auto text = read_text_capped(folder / names::index_file, max_index_bytes);
        if (!text)
            continue;
        if (auto index = parse_main_index(std::as_bytes(std::span(*text))); index && index->release)
            highest = std::max(highest, *index->release);
    }
    return highest;
}

bool is_system_entry(const ManifestEntry& entry)
{
    return ascii_iequals(std::string_view(entry.path).substr(0, entry.path.find('/')), names::game_folder);
}

} // namespace

VersionerConfig VersionerConfig::create(std::filesystem::path client_root, std::filesystem::path publish_root)
{
    VersionerConfig config;
    config.cache_path = publish_root / names::publisher_cache_file;
    config.client_root = std::move(client_root);
    config.publish_root = std::move(publish_root);
    config.base_url = build_settings::site_url;
    return config;
}

Result<VersionerSummary> run_versioner(const VersionerConfig& config)
{
    const auto started = std::chrono::steady_clock::now();
    const auto cache_path = config.cache_path.empty() ? config.publish_root / names::publisher_cache_file : config.cache_path;
    // Read before the publish root is emptied, so that a wrong folder stops
    // the run with nothing deleted.
    std::vector<std::string> mirrors;
    for (const auto& mirror : config.mirrors) {
        QUORL_TRY(check_mirror_url(mirror, config.base_url));
        mirrors.push_back(normalize_base_url(mirror));
    }
    std::vector<PreviousRelease> previous;
    for (const auto& root : config.previous_releases) {
        QUORL_TRY(check_previous_release_root(root, config.publish_root));
        QUORL_ASSIGN_OR_RETURN(auto release, PreviousRelease::open(root));
        previous.push_back(std::move(release));
    }
    QUORL_TRY(expiry_after(utc_now(), config.expires_in));
    // Players who installed an earlier release refuse a lower number: the
    // publishing machine's clock set back must not make one.
    const auto earlier = highest_earlier_release(config);
    QUORL_ASSIGN_OR_RETURN(const auto release, release_number(config.release, utc_now()));
    if (config.release && release < earlier)
        return std::unexpected(make_error("release {} is below release {}, which this release follows: launchers that "
                                          "installed that one would refuse it",
                                          release, earlier));
    if (!config.release && earlier >= max_trust_number)
        return std::unexpected(make_error("release {} is the last number there is: publish with --release after a key "
                                          "statement with release_reset",
                                          earlier));
    // Statements a launcher would refuse make a release no launcher takes;
    // the release key's seed is read here for its public key alone.
    std::vector<StatementFile> statements;
    if (!config.key_statements.empty()) {
        QUORL_ASSIGN_OR_RETURN(auto release_key, default_public_key_hex());
        QUORL_ASSIGN_OR_RETURN(statements, read_checked_key_statements(config.key_statements, config.root_key_hex, release_key,
                                                                               utc_now()));
    }
    QUORL_TRY(prepare_publish_root(config.client_root, config.publish_root, cache_path));

    QUORL_ASSIGN_OR_RETURN(auto cache, VersionerCache::open(cache_path));
    auto client = platform::file_metadata(config.client_root);
    if (!client || !client->is_directory)
        return std::unexpected(make_error("client root does not exist or is not a directory: {}",
                                          platform::display(config.client_root)));
    QUORL_ASSIGN_OR_RETURN(auto client_files, scan_client_files(config.client_root));
    const auto& files = client_files.files;

    // Every previous release gives the earlier contents of patches; only
    // those compressed as this publisher compresses give objects.
    std::vector<const PreviousRelease*> patch_bases;
    std::vector<const PreviousRelease*> object_sources;
    std::uint64_t previous_compressed_otherwise = 0;
    for (const auto& release : previous) {
        patch_bases.push_back(&release);
        if (files.empty())
            continue;
        QUORL_ASSIGN_OR_RETURN(auto encoding, release.probe_encoding(config.publish_root / ".previous_probe"));
        if (encoding == PreviousRelease::Encoding::otherwise)
            ++previous_compressed_otherwise;
        if (encoding == PreviousRelease::Encoding::alike)
            object_sources.push_back(&release);
    }

    const std::size_t workers = config.workers ? config.workers : std::max(1u, std::thread::hardware_concurrency());
    QUORL_ASSIGN_OR_RETURN(auto runtime, Runtime::create(workers));
    QUORL_ASSIGN_OR_RETURN(auto published, publish_objects(*runtime, config.client_root, config.publish_root, files,
                                                           cache, config.progress, object_sources));
    auto& entries = published.entries;
    std::vector<PublishedFile> published_files;
    for (std::size_t file = 0; file < entries.size(); ++file)
        published_files.push_back({ entries[file], files[file] });
    std::ranges::stable_sort(published_files, {}, [](const PublishedFile& file) -> const std::string& { return file.entry.path; });
    std::ranges::stable_sort(entries, {}, &ManifestEntry::path);
    QUORL_TRY(validate_manifest_entries(entries));
    const auto patch_stage_started = std::chrono::steady_clock::now();
    QUORL_ASSIGN_OR_RETURN(auto patches, publish_patches(*runtime, config.publish_root, published_files, patch_bases,
                                                         config.progress));
    const auto patch_stage = std::chrono::steady_clock::now() - patch_stage_started;

    std::vector<ManifestEntry> system_entries;
    std::ranges::copy_if(entries, std::back_inserter(system_entries), is_system_entry);
    ManifestRefs manifests;
    QUORL_ASSIGN_OR_RETURN(auto client_manifest, write_manifest(config.publish_root, names::client_manifest_file,
                                                                entries, manifests.client));
    QUORL_ASSIGN_OR_RETURN(auto system_manifest, write_manifest(config.publish_root, names::system_manifest_file,
                                                                system_entries, manifests.system));
    QUORL_ASSIGN_OR_RETURN(auto patch_list, write_patches(config.publish_root, patches.entries));
    if (!statements.empty())
        QUORL_TRY(copy_key_statements(statements, config.publish_root));

    const auto now = utc_now();
    MainIndex index {
        .schema = 1,
        .server = "Quorl",
        .build_id = build_id_at(now),
        .base_url = normalize_base_url(config.base_url),
        .hash = "blake3",
        .compression = "zstd",
        .manifests = {
            .system = std::move(manifests.system),
            .client = std::move(manifests.client),
            .system_size = system_manifest.size,
            .client_size = client_manifest.size,
            .system_hash = std::move(system_manifest.hash),
            .client_hash = std::move(client_manifest.hash),
        },
        .launcher = std::nullopt,
        .patches = std::move(patch_list),
        .mirrors = std::move(mirrors),
    };
    // The publish's own time, or one above the release it follows where
    // that is as late or later (two publishes within a second).
    index.release = config.release ? release : std::max(release_number_at(now), earlier + 1);
    QUORL_ASSIGN_OR_RETURN(index.expires, expiry_after(now, config.expires_in));
    index.product = config.product;
    index.channel = config.channel;
    if (!statements.empty())
        index.keys = statements.back().statement.statement.version;
    const std::string index_bytes = write_main_index(index);
    const auto index_span = std::as_bytes(std::span(index_bytes));
    QUORL_TRY(add_context(write_text(config.publish_root / names::index_file, index_bytes), "failed to write files.txt"));
    QUORL_ASSIGN_OR_RETURN(auto signatures, sign_index(index_span));
    QUORL_TRY(add_context(write_text(config.publish_root / names::index_signatures_file, signatures.signatures),
                          fmt::format("failed to write {}", names::index_signatures_file)));
    QUORL_TRY(add_context(write_text(config.publish_root / names::index_signature_file, signatures.legacy_signature),
                          fmt::format("failed to write {}", names::index_signature_file)));

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return VersionerSummary {
        .public_key_hex = std::move(signatures.release_key_hex),
        .legacy_key_hex = std::move(signatures.legacy_key_hex),
        .release = *index.release,
        .expires = *index.expires,
        .key_statement = index.keys,
        .file_count = entries.size(),
        .source_bytes = published.source_bytes,
        .object_bytes = published.object_bytes,
        .elapsed_ms = static_cast<std::uint64_t>(elapsed.count()),
        .objects_reused = published.objects_reused,
        .previous_objects_rejected = published.previous_objects_rejected,
        .objects_proved_by_compressing = published.objects_proved_by_compressing,
        .previous_releases_compressed_otherwise = previous_compressed_otherwise,
        .patches_made = patches.entries.size(),
        .patch_bytes = patches.patch_bytes,
        .patch_stage_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(patch_stage).count()),
        .left_out = std::move(client_files.left_out),
    };
}

} // namespace quorl
