#include "updater/repair.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include "core/checked_sum.hpp"
#include "core/hash.hpp"
#include "format/manifest_paths.hpp"
#include "format/object_codec.hpp"
#include "format/patch_codec.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"
#include "quorl/runtime.hpp"
#include "updater/disk_space.hpp"
#include "updater/download_in_memory.hpp"
#include "updater/patch_memory.hpp"
#include "updater/repair_limits.hpp"

namespace quorl {

namespace {

Result<void> create_folders(const std::filesystem::path& folder)
{
    return add_context(platform::create_folders(folder), fmt::format("failed to create {}", platform::display(folder)));
}

// A decoded file in the temporary folder, and what it must be to be installed.
struct Install {
    std::filesystem::path decoded_path;
    std::string entry_path;
    std::string expected_hash;
    std::uint64_t expected_size = 0;
    std::filesystem::path destination;
};

// Holds a repair's place among those decoding, patching and hashing, for as
// long as it lives.
class WorkingPlace {
public:
    explicit WorkingPlace(const RepairHandOff* hand_off)
        : m_places(hand_off ? hand_off->working : nullptr)
    {
        if (m_places)
            m_places->acquire();
    }
    ~WorkingPlace()
    {
        if (m_places)
            m_places->release();
    }
    WorkingPlace(const WorkingPlace&) = delete;
    WorkingPlace& operator=(const WorkingPlace&) = delete;

private:
    WorkingPlaces* m_places;
};

Error decoded_hash_mismatch(const Install& job)
{
    return make_error("decoded file hash mismatch for {}", job.entry_path);
}

// Renames the decoded file, which has the entry's digest and size, over the
// destination and removes `leftover`, what it was made from (empty: none);
// with a hand-off, removes `leftover` and leaves the rest to the caller's
// batched install.
Result<void> install_verified(const Install& job, const std::filesystem::path& leftover, RepairHandOff* hand_off)
{
    platform::fault_point(platform::fault_step::after_decode);
    if (hand_off) {
        // Removed before the batch's sync, which would otherwise write it
        // to the disk for nothing; a failed install fetches it again anyway.
        if (!leftover.empty())
            (void)platform::remove_file(leftover);
        hand_off->install = StagedInstall {
            .file = job.decoded_path,
            .destination = job.destination,
            .entry_path = job.entry_path,
        };
        return {};
    }

    if (job.destination.has_parent_path())
        QUORL_TRY(create_folders(job.destination.parent_path()));
    platform::fault_point(platform::fault_step::before_rename);
    QUORL_TRY(replace_file_atomic(job.decoded_path, job.destination));
    platform::fault_point(platform::fault_step::after_rename);
    // Only a leftover if this fails; the next launcher start clears it.
    if (!leftover.empty())
        (void)platform::remove_file(leftover);
    return {};
}

// Holds the decoded file to the entry's digest and size, then installs it.
Result<void> check_and_install(const Install& job, const std::filesystem::path& leftover, RepairHandOff* hand_off)
{
    QUORL_ASSIGN_OR_RETURN(auto digest, hash_file(job.decoded_path));
    if (digest != job.expected_hash)
        return std::unexpected(decoded_hash_mismatch(job));
    QUORL_ASSIGN_OR_RETURN(auto decoded, platform::file_metadata(job.decoded_path));
    if (decoded.size != job.expected_size)
        return std::unexpected(make_error("decoded file size mismatch for {}", job.entry_path));
    return install_verified(job, leftover, hand_off);
}

Result<void> decode_and_install(const std::filesystem::path& download_path, const Install& job,
                                RepairHandOff* hand_off)
{
    WorkingPlace working(hand_off);
    QUORL_ASSIGN_OR_RETURN(auto outcome, decode_object_file(download_path, job.decoded_path, job.expected_size));
    // A decoder that would write more than the file's size can never produce
    // the right digest either; the digest message is the one that applies.
    if (outcome.exceeded_limit)
        return std::unexpected(make_error("decoded file hash mismatch for {}", job.entry_path));
    return check_and_install(job, download_path, hand_off);
}

Error base_changed(std::string_view entry_path)
{
    return make_error("{} changed before its patch was applied", entry_path);
}

// `file` (created or truncated) with `bytes`, unsynced.
Result<void> write_new_file(const std::filesystem::path& file, std::span<const std::byte> bytes)
{
    QUORL_ASSIGN_OR_RETURN(auto output, platform::File::create_write(file));
    QUORL_TRY(output.write_all(bytes));
    return output.close();
}

// Whether `file` holds exactly as many bytes as `into`, which it fills.
Result<bool> read_whole(const std::filesystem::path& file, std::span<std::byte> into)
{
    QUORL_ASSIGN_OR_RETURN(auto input, add_context(platform::File::open_read_regular(file),
                                                   fmt::format("failed to open {}", platform::display(file))));
    auto read = [&](std::span<std::byte> buffer) {
        return add_context(input.read(buffer), fmt::format("failed to read {}", platform::display(file)));
    };
    while (!into.empty()) {
        QUORL_ASSIGN_OR_RETURN(auto count, read(into));
        if (count == 0)
            return false;
        into = into.subspan(count);
    }
    std::byte more {};
    QUORL_ASSIGN_OR_RETURN(auto beyond, read(std::span(&more, 1)));
    return beyond == 0;
}

// The file of `job`, the patch of `line` applied to the player's file, made
// in `memory`: the file's bytes read into it and checked against the line's
// base, the patch's bytes (unless `patch_held` holds them already), and the
// result, held to the entry's digest before it is written to the decoded
// file. The player's file is read, never
// mapped: a file another program shortens meanwhile gives a short read, not
// a fault that ends the process. The bytes checked are the bytes patched.
Result<void> patch_in_memory(const Install& job, const PatchEntry& line, const std::filesystem::path& patch_file,
                             std::span<const std::byte> patch_held, std::span<std::byte> memory)
{
    const auto base = memory.first(static_cast<std::size_t>(line.from_size));
    const auto patch_room = memory.subspan(base.size(), patch_held.empty() ? static_cast<std::size_t>(line.patch_size) : 0);
    const auto output = memory.subspan(base.size() + patch_room.size(), static_cast<std::size_t>(job.expected_size));
    QUORL_ASSIGN_OR_RETURN(bool whole, read_whole(job.destination, base));
    if (!whole || hash_bytes(base) != line.from_hash)
        return std::unexpected(base_changed(job.entry_path));
    platform::fault_point(platform::fault_step::before_patch);
    std::span<const std::byte> patch = patch_held;
    if (patch.empty()) {
        QUORL_ASSIGN_OR_RETURN(whole, read_whole(patch_file, patch_room));
        if (!whole)
            return std::unexpected(make_error("{} changed since it was downloaded", platform::display(patch_file)));
        patch = patch_room;
    }
    QUORL_TRY(add_context(apply_patch(base, patch, output),
                          fmt::format("failed to apply the patch {} to {}", platform::display(patch_file),
                                      platform::display(job.destination))));
    if (hash_bytes(output) != job.expected_hash)
        return std::unexpected(decoded_hash_mismatch(job));
    // Not synced: the install syncs it as it renames it.
    return add_context(write_new_file(job.decoded_path, output),
                       fmt::format("failed to write {}", platform::display(job.decoded_path)));
}

// The file made from the patch of `choice` whose base is the player's file
// as it is: the patch fetched and checked, the base hashed again just before
// the patch is applied (a file changed meanwhile gives no patch its base),
// and the result held to the entry's size and digest. Any error means the
// whole object is fetched instead. `target` is set once a patch is chosen.
Result<void> repair_from_patch(HttpClient& client, Mirrors& sources,
                                        const ManifestEntry& entry, const PatchChoice& choice, const Install& job,
                                        std::optional<DownloadTarget>& target, const std::atomic<bool>* cancel,
                                        TransferMeter& meter, KeptDownloads* kept, RepairHandOff* hand_off,
                                        PatchMemory& memory)
{
    std::string base_hash;
    if (choice.local_hash) {
        base_hash = *choice.local_hash;
    } else {
        QUORL_ASSIGN_OR_RETURN(base_hash, hash_file(job.destination));
    }
    const PatchEntry* line = patch_for_base(choice, base_hash);
    if (!line)
        return std::unexpected(make_error("no patch for {} as it is", entry.path));
    const auto& temporary = job.decoded_path.parent_path();
    // Named after the content it leads to as well: two pairs of contents may
    // share one patch's bytes, and their repairs may run at once, but never
    // two repairs of one content.
    const auto patch_key = fmt::format("{}.{}.patch", entry.hash, line->patch_hash);
    target = DownloadTarget {
        .kind = "patch",
        .entry_path = entry.path,
        .name = line->patch,
        .size = line->patch_size,
        .hash = line->patch_hash,
        .file = temporary / (patch_key + ".download"),
        .kept_key = patch_key,
    };
    // Offered only when smaller than the object.
    const std::uint64_t saved = entry.object_size - line->patch_size;
    meter.total -= saved;
    // A small patch comes into memory, as a small object does: no download
    // file is created, read back and removed. Its bytes count as done while
    // they are held, and as the file's once written to it.
    std::vector<std::byte> patch_bytes;
    std::uint64_t bytes_held = 0;
    auto fetched = [&]() -> Result<void> {
        if (line->patch_size > in_memory_object_limit) {
            QUORL_TRY(fetch_verified(client, sources, *target, cancel, meter, kept));
            return {};
        }
        QUORL_ASSIGN_OR_RETURN(patch_bytes, fetch_in_memory(client, sources, *target, cancel, meter));
        bytes_held = patch_bytes.size();
        return {};
    }();
    if (!fetched) {
        meter.total += saved;
        return std::unexpected(std::move(fetched).error());
    }
    platform::fault_point(platform::fault_step::after_download);

    const auto base_copy = temporary / (entry.hash + ".base");
    auto installed = [&]() -> Result<void> {
        WorkingPlace working(hand_off);
        const auto bytes = checked_add(line->from_size, bytes_held ? 0 : line->patch_size)
                               .and_then([&](std::uint64_t sum) { return checked_add(sum, entry.size); });
        if (auto held = bytes ? memory.take(*bytes) : std::nullopt) {
            QUORL_TRY(patch_in_memory(job, *line, target->file, patch_bytes, held->bytes()));
            // Given back before the install, which may wait for the disk.
            held.reset();
            // Counted as received.
            return install_verified(job, bytes_held ? std::filesystem::path() : target->file, hand_off);
        }
        if (bytes_held) {
            // The mapped way reads the patch from its file, whose bytes then
            // count as done in its place; a part of it would count twice.
            if (auto written = write_new_file(target->file, patch_bytes); !written) {
                (void)platform::remove_file(target->file);
                return std::unexpected(std::move(written).error().context(
                    fmt::format("failed to write {}", platform::display(target->file))));
            }
            bytes_held = 0;
        }
        // The patch starts from a copy of the player's file that only this
        // run touches: the game or another program may shorten the file
        // itself while it is mapped, and reading a mapped page past a file's
        // new end kills the process instead of failing the patch. The copy
        // is hashed, not the file, so the bytes the patch starts from are
        // the ones checked.
        QUORL_TRY(add_context(platform::copy_file(job.destination, base_copy),
                              fmt::format("failed to copy {}", platform::display(job.destination))));
        QUORL_ASSIGN_OR_RETURN(auto now, hash_file(base_copy));
        if (now != line->from_hash)
            return std::unexpected(base_changed(entry.path));
        platform::fault_point(platform::fault_step::before_patch);
        QUORL_TRY(apply_patch_file(base_copy, target->file, job.decoded_path, entry.size));
        (void)platform::remove_file(base_copy);
        return check_and_install(job, target->file, hand_off);
    }();
    if (!installed) {
        meter.total += saved;
        meter.done -= bytes_held;
        discard_download(*target, meter, kept);
        (void)platform::remove_file(base_copy);
        (void)platform::remove_file(job.decoded_path);
        return std::unexpected(std::move(installed).error());
    }
    return {};
}

DownloadTarget object_target(const ManifestEntry& entry, const std::filesystem::path& temporary)
{
    return {
        .kind = "object",
        .entry_path = entry.path,
        .name = entry.object,
        .size = entry.object_size,
        .hash = entry.object_hash,
        .file = temporary / (entry.hash + ".zst.download"),
        .kept_key = entry.hash,
    };
}

// A small object's repair with no download file (download_in_memory.hpp):
// the decoded file's digest is that of the bytes written to it, taken as they
// were written.
Result<void> repair_from_memory(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                const Install& job, const std::atomic<bool>* cancel, TransferMeter& meter,
                                RepairHandOff* hand_off)
{
    QUORL_ASSIGN_OR_RETURN(auto object, fetch_in_memory(client, sources, target, cancel, meter));
    platform::fault_point(platform::fault_step::after_download);
    auto installed = [&]() -> Result<void> {
        WorkingPlace working(hand_off);
        QUORL_ASSIGN_OR_RETURN(auto decoded, decode_into_file(object, job.decoded_path, job.expected_size));
        if (decoded.exceeded_limit || decoded.hash != job.expected_hash)
            return std::unexpected(decoded_hash_mismatch(job));
        if (decoded.size != job.expected_size)
            return std::unexpected(make_error("decoded file size mismatch for {}", job.entry_path));
        return install_verified(job, {}, hand_off);
    }();
    if (!installed) {
        meter.done -= object.size();
        (void)platform::remove_file(job.decoded_path);
        return std::unexpected(std::move(installed).error());
    }
    return {};
}

Result<void> repair_from_object(HttpClient& client, Mirrors& sources, const DownloadTarget& target,
                                         const Install& job, const std::atomic<bool>* cancel, TransferMeter& meter,
                                         KeptDownloads* kept, RepairHandOff* hand_off)
{
    if (target.size <= in_memory_object_limit)
        return repair_from_memory(client, sources, target, job, cancel, meter, hand_off);
    QUORL_TRY(fetch_verified(client, sources, target, cancel, meter, kept));
    platform::fault_point(platform::fault_step::after_download);

    if (auto installed = decode_and_install(target.file, job, hand_off); !installed) {
        // A whole object is never continued: the next attempt fetches it
        // again, and neither file is worth its room until then.
        discard_download(target, meter, kept);
        (void)platform::remove_file(job.decoded_path);
        return std::unexpected(std::move(installed).error());
    }
    return {};
}

// How often the progress of long transfers is told between finished files.
constexpr auto progress_interval = std::chrono::milliseconds(250);

struct RepairOutcome {
    ManifestEntry entry;
    Result<Repaired> repaired;
};

} // namespace

Result<void> replace_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    if (auto moved = platform::move_replace(source, destination); !moved)
        return std::unexpected(replace_failure(std::move(moved).error(), source, destination));
    return {};
}

Result<Repaired> repair_one(HttpClient& client, Mirrors& sources, const std::filesystem::path& game_root,
                            const ManifestEntry& entry, const PatchChoice* patch, const std::atomic<bool>* cancel,
                            TransferMeter* meter, KeptDownloads* kept, RepairHandOff* hand_off)
{
    TransferMeter own_meter;
    auto& figures = meter ? *meter : own_meter;
    auto temporary = game_root / names::temporary_folder;
    QUORL_TRY(create_folders(temporary));
    Install job {
        .decoded_path = temporary / (entry.hash + ".decoded"),
        .entry_path = entry.path,
        .expected_hash = entry.hash,
        .expected_size = entry.size,
        .destination = {},
    };

    const auto object = object_target(entry, temporary);

    // Whichever way the file comes, a partial download of the other way,
    // kept from an earlier attempt, is of no more use.
    std::optional<DownloadTarget> patch_target;
    if (patch) {
        if (auto destination = destination_path(game_root, entry.path)) {
            job.destination = std::move(*destination);
            PatchMemory own_memory(default_patch_memory);
            PatchMemory& memory = hand_off && hand_off->patch_memory ? *hand_off->patch_memory : own_memory;
            auto patched = repair_from_patch(client, sources, entry, *patch, job, patch_target, cancel,
                                             figures, kept, hand_off, memory);
            if (patched) {
                discard_download(object, figures, kept);
                return Repaired { .from_patch = true };
            }
        }
    }

    QUORL_ASSIGN_OR_RETURN(job.destination, destination_path(game_root, entry.path));
    QUORL_TRY(repair_from_object(client, sources, object, job, cancel, figures, kept, hand_off));
    if (patch_target)
        discard_download(*patch_target, figures, kept);
    return Repaired { .from_patch = false };
}

Result<RepairTotals> repair_until_clean(std::shared_ptr<HttpClient> client, std::shared_ptr<Mirrors> sources,
                                        const std::filesystem::path& game_root, std::vector<ManifestEntry> mismatches,
                                        const ProgressCallback& progress, std::size_t concurrency,
                                        std::uint8_t max_attempts, std::uint64_t kept_allowance, PatchOffers patches,
                                        std::uint64_t patch_memory)
{
    const std::uint64_t total = mismatches.size();
    // Counted by the transfers as they write, and by the repairs as they pick
    // a patch or leave one; read here for the progress between two finished
    // files.
    auto meter = std::make_shared<TransferMeter>();
    // For the progress alone: a sum past 64 bits stays at the most it can
    // count instead of wrapping to a small one.
    std::uint64_t bytes_total = 0;
    for (const auto& entry : mismatches)
        bytes_total = checked_add(bytes_total, entry.object_size).value_or(std::numeric_limits<std::uint64_t>::max());
    meter->total = bytes_total;
    auto offers = std::make_shared<const PatchOffers>(std::move(patches));
    auto kept = std::make_shared<KeptDownloads>(kept_allowance);
    std::optional<std::string> last_repaired;
    const auto limits = repair_limits(concurrency);
    // What the repairs in flight hold in the temporary folder, within the
    // figure the disk check counted.
    const std::uint64_t room = repair_bytes_in_flight(mismatches, concurrency, *offers)
                                   .value_or(std::numeric_limits<std::uint64_t>::max());
    auto bytes_of = [&offers](const ManifestEntry& entry) {
        return repair_working_bytes(entry, *offers).value_or(std::numeric_limits<std::uint64_t>::max());
    };
    std::uint64_t bytes_in_flight = 0;
    std::map<std::string, std::uint8_t> attempts;
    RepairTotals totals;
    std::uint64_t repaired = 0;
    auto report_repairs = [&] {
        // A partial kept from a patch the run then gave up on stays counted
        // as done until the run ends, while its patch no longer counts in
        // the total: the player never sees more than all of it.
        const std::uint64_t bytes_total = meter->total;
        report(progress, { status::repairing_files, last_repaired, repaired, total,
                           std::min<std::uint64_t>(meter->done, bytes_total), bytes_total });
    };

    // Repairs still in flight when the run gives up are told to stop.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    struct CancelOnExit {
        std::shared_ptr<std::atomic<bool>> flag;
        ~CancelOnExit() { flag->store(true); }
    } cancel_on_exit { cancel };
    auto completions = std::make_shared<CompletionQueue<RepairOutcome>>();
    // A repair's transfer hands its verified file to the installs and takes
    // the next file; the repair counts once its file is in place. The
    // transfers have threads of their own: they mostly wait, and would
    // hold the run's workers from its hashing.
    InstallBatches installs(game_root / names::temporary_folder);
    WorkingPlaces working(limits.working);
    PatchMemory memory(patch_memory);
    QUORL_ASSIGN_OR_RETURN(auto transfers, Runtime::create(limits.transfers));

    std::deque<ManifestEntry> pending(std::make_move_iterator(mismatches.begin()),
                                      std::make_move_iterator(mismatches.end()));
    while (!pending.empty()) {
        std::vector<ManifestEntry> retry;
        // Entries with equal content share their temporary file names, so
        // two of them never run at once; the later one waits its turn.
        std::multiset<std::string> hashes_in_flight;
        std::size_t in_flight = 0;

        auto start_eligible = [&] {
            for (auto it = pending.begin(); it != pending.end() && in_flight < limits.started;) {
                if (hashes_in_flight.contains(it->hash)) {
                    ++it;
                    continue;
                }
                // In list order: a large file is not passed by the small
                // ones behind it while it waits for room.
                const auto bytes = bytes_of(*it);
                if (in_flight > 0 && (bytes_in_flight > room || bytes > room - bytes_in_flight))
                    break;
                hashes_in_flight.insert(it->hash);
                ++in_flight;
                bytes_in_flight = checked_add(bytes_in_flight, bytes).value_or(std::numeric_limits<std::uint64_t>::max());
                transfers->submit([client, completions, cancel, meter, kept, offers, game_root, sources,
                                   installs = &installs, working = &working, memory = &memory, entry = *it] {
                    auto offer = offers->find(entry.path);
                    RepairHandOff hand_off { .working = working, .patch_memory = memory, .install = std::nullopt };
                    auto repaired = repair_one(*client, *sources, game_root, entry,
                                               offer == offers->end() ? nullptr : &offer->second, cancel.get(),
                                               meter.get(), kept.get(), &hand_off);
                    if (!repaired || !hand_off.install) {
                        completions->push({ entry, std::move(repaired) });
                        return;
                    }
                    installs->stage(std::move(*hand_off.install),
                                    [completions, entry, done = *repaired](Result<void> installed) {
                                        if (installed)
                                            completions->push({ entry, done });
                                        else
                                            completions->push({ entry, std::unexpected(std::move(installed).error()) });
                                    });
                });
                it = pending.erase(it);
            }
        };

        start_eligible();
        while (in_flight > 0) {
            auto next = completions->pop_for(progress_interval);
            if (!next) {
                report_repairs();
                continue;
            }
            RepairOutcome outcome = std::move(*next);
            --in_flight;
            bytes_in_flight -= std::min(bytes_in_flight, bytes_of(outcome.entry));
            hashes_in_flight.erase(hashes_in_flight.find(outcome.entry.hash));
            if (outcome.repaired) {
                totals.patched += outcome.repaired->from_patch ? 1 : 0;
                ++repaired;
                last_repaired = outcome.entry.path;
                report_repairs();
            } else {
                std::uint8_t failures = ++attempts[outcome.entry.path];
                if (failures >= max_attempts) {
                    // The others stop, and are waited for, so that nothing
                    // writes into the temporary folder once the run has ended.
                    cancel->store(true);
                    for (; in_flight > 0; --in_flight)
                        (void)completions->pop();
                    return std::unexpected(std::move(outcome.repaired).error().context(
                        fmt::format("failed to repair {}", outcome.entry.path)));
                }
                retry.push_back(std::move(outcome.entry));
            }
            start_eligible();
        }
        pending.assign(std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
    }
    // What the player paid for: the bytes of failed attempts, abandoned
    // patches and dropped partials too, not only those of the files made.
    totals.downloaded = meter->received;
    return totals;
}

} // namespace quorl
