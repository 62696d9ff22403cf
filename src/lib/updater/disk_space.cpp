#include "updater/disk_space.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "format/manifest_paths.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr std::uint64_t megabyte = 1'000'000;

} // namespace

Result<std::uint64_t> repair_peak_bytes(const std::filesystem::path& game_root,
                                        std::span<const ManifestEntry> mismatches, std::size_t concurrency)
{
    std::uint64_t growth = 0;
    std::vector<std::uint64_t> temporary;
    temporary.reserve(mismatches.size());
    for (const auto& entry : mismatches) {
        QUORL_ASSIGN_OR_RETURN(auto destination, destination_path(game_root, entry.path));
        // A file that cannot be read counts as missing: the repair replaces it whole.
        auto existing = platform::file_metadata(destination);
        const std::uint64_t replaced = existing ? existing->size : 0;
        growth += entry.size > replaced ? entry.size - replaced : 0;
        temporary.push_back(entry.object_size + entry.size);
    }
    const auto in_flight = std::min(std::max<std::size_t>(concurrency, 1), temporary.size());
    std::ranges::partial_sort(temporary, temporary.begin() + static_cast<std::ptrdiff_t>(in_flight),
                              std::greater {});
    std::uint64_t peak = growth;
    for (std::size_t i = 0; i < in_flight; ++i)
        peak += temporary[i];
    return peak;
}

Result<void> require_room_for_repairs(const std::filesystem::path& game_root,
                                      std::span<const ManifestEntry> mismatches, std::size_t concurrency)
{
    QUORL_ASSIGN_OR_RETURN(auto needed, repair_peak_bytes(game_root, mismatches, concurrency));
    std::error_code error;
    const auto space = std::filesystem::space(game_root, error);
    if (error)
        return std::unexpected(Error(error.message())
                                   .context(fmt::format("failed to read the free space of {}",
                                                        platform::display(game_root))));
    if (space.available >= needed)
        return {};
    // Rounded so that the figures never look as if they would fit.
    return std::unexpected(make_error("not enough free disk space for the repair in {}: it needs {} MB, {} MB are free",
                                      platform::display(game_root), (needed + megabyte - 1) / megabyte,
                                      space.available / megabyte));
}

} // namespace quorl
