/*
 * Works out the most disk space a set of repairs can take at one moment and refuses the run when
 * the game folder's disk has less free. require_room_for_repairs gets that peak from
 * repair_peak_bytes, which adds the growth of the installed files, the bytes of the repairs in
 * flight and the allowance for kept partial downloads. An empty optional means a sum passed 64
 * bits, and travels apart from a Result's error until require_room_for_repairs turns it into one.
 */
#include "updater/disk_space.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "core/checked_sum.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr std::uint64_t megabyte = 1'000'000;

// The sum of the `count` largest values; none when it does not fit.
std::optional<std::uint64_t> sum_of_largest(std::vector<std::uint64_t> values, std::size_t count)
{
    // Keeps the sort's middle iterator inside the vector: a count of 8 with 3 values sums all
    // three, and no values give 0.
    count = std::min(count, values.size());
    std::ranges::partial_sort(values, values.begin() + static_cast<std::ptrdiff_t>(count), std::greater {});
    std::optional<std::uint64_t> sum = 0;
    // Stops at the first overflow, so an empty sum is never dereferenced.
    for (std::size_t i = 0; i < count && sum; ++i)
        sum = checked_add(*sum, values[i]);
    return sum;
}

// A concurrency of 0 counts as one repair; otherwise the sums would come out as 0.
std::size_t repairs_at_once(std::size_t concurrency) { return std::max<std::size_t>(concurrency, 1); }

// Room for a few thousand small files on their way at once, and nothing on a
// disk that has a few minutes of a game's updates left.
constexpr std::uint64_t small_files_room = std::uint64_t { 64 } << 20;

} // namespace

std::optional<std::uint64_t> repair_working_bytes(const ManifestEntry& entry, const PatchOffers& patches)
{
    auto bytes = checked_add(entry.object_size, entry.size);
    auto offer = patches.find(entry.path);
    if (!bytes || offer == patches.end())
        return bytes;
    std::uint64_t base = 0;
    // The largest base covers whichever line is applied: sizes of 10, 40 and 25 add 40.
    for (const auto& line : offer->second.lines)
        base = std::max(base, line.from_size);
    return checked_add(*bytes, base);
}

std::optional<std::uint64_t> repair_bytes_in_flight(std::span<const ManifestEntry> mismatches,
                                                    std::size_t concurrency, const PatchOffers& patches)
{
    std::vector<std::uint64_t> temporary;
    temporary.reserve(mismatches.size());
    std::optional<std::uint64_t> all = 0;
    for (const auto& entry : mismatches) {
        const auto bytes = repair_working_bytes(entry, patches);
        if (!bytes)
            return std::nullopt;
        temporary.push_back(*bytes);
        // An overflow here is no failure, unlike one in a single entry: it only shows that the
        // total is beyond small_files_room.
        if (all)
            all = checked_add(*all, *bytes);
    }
    const auto largest = sum_of_largest(std::move(temporary), repairs_at_once(concurrency));
    if (!largest)
        return std::nullopt;
    if (concurrency <= 1)
        return largest;
    // With a concurrency of 4, 100 repairs of 1 MiB get 64 MiB, 10 of them get 10 MiB, and four of
    // 50 MiB get 200 MiB.
    return std::max(*largest, std::min(all.value_or(small_files_room), small_files_room));
}

std::optional<std::uint64_t> kept_downloads_allowance(std::span<const ManifestEntry> mismatches,
                                                      std::size_t concurrency)
{
    std::vector<std::uint64_t> objects;
    objects.reserve(mismatches.size());
    for (const auto& entry : mismatches)
        objects.push_back(entry.object_size);
    return sum_of_largest(std::move(objects), repairs_at_once(concurrency));
}

Result<std::optional<std::uint64_t>> repair_peak_bytes(const std::filesystem::path& game_root,
                                                       std::span<const ManifestEntry> mismatches,
                                                       std::size_t concurrency, const PatchOffers& patches)
{
    std::optional<std::uint64_t> growth = 0;
    for (const auto& entry : mismatches) {
        QUORL_ASSIGN_OR_RETURN(auto destination, destination_path(game_root, entry.path));
        // A file that cannot be read counts as missing: the repair replaces it whole.
        auto existing = platform::file_metadata(destination);
        const std::uint64_t replaced = existing ? existing->size : 0;
        // A file that shrinks adds nothing and offsets no other's growth; the comparison also
        // keeps the unsigned subtraction from wrapping. Going from 30 to 100 bytes adds 70, from
        // 100 to 30 adds 0.
        if (growth && entry.size > replaced)
            growth = checked_add(*growth, entry.size - replaced);
    }
    const auto in_flight = repair_bytes_in_flight(mismatches, concurrency, patches);
    const auto kept = kept_downloads_allowance(mismatches, concurrency);
    // A successful Result around an empty optional, so the caller can tell overflow from a bad
    // path.
    if (!growth || !in_flight || !kept)
        return std::optional<std::uint64_t>();
    const auto temporary_peak = checked_add(*in_flight, *kept);
    return temporary_peak ? checked_add(*growth, *temporary_peak) : std::nullopt;
}

Result<void> require_room_for_repairs(const std::filesystem::path& game_root,
                                      std::span<const ManifestEntry> mismatches, std::size_t concurrency,
                                      const PatchOffers& patches)
{
    QUORL_ASSIGN_OR_RETURN(auto needed, repair_peak_bytes(game_root, mismatches, concurrency, patches));
    if (!needed)
        return std::unexpected(make_error("not enough free disk space for the repair in {}: the manifest's sizes "
                                          "add up to more than any disk holds",
                                          platform::display(game_root)));
    std::error_code error;
    // The error_code overload reports failure without throwing.
    const auto space = std::filesystem::space(game_root, error);
    if (error)
        return std::unexpected(Error(error.message())
                                   .context(fmt::format("failed to read the free space of {}",
                                                        platform::display(game_root))));
    if (space.available >= *needed)
        return {};
    // Rounded up, so that the figures never look as if they would fit.
    const std::uint64_t needed_megabytes = *needed / megabyte + (*needed % megabyte != 0 ? 1 : 0);
    // Free space is rounded down: 5,000,001 bytes needed and 4,999,999 free read as 6 MB and 4 MB.
    return std::unexpected(make_error("not enough free disk space for the repair in {}: it needs {} MB, {} MB are free",
                                      platform::display(game_root), needed_megabytes, space.available / megabyte));
}

} // namespace quorl
