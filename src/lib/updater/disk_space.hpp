#pragma once

// Whether the game folder's disk can take the repairs before the first byte
// is downloaded: a disk that fills up half-way fails the run anyway, after
// minutes of transfers, and leaves the player's disk full while it runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "format/manifest.hpp"
#include "quorl/error.hpp"
#include "updater/patch_offers.hpp"

namespace quorl {

// What one repair holds in the temporary folder at its peak: its object and
// its decoded file, and, where `patches` offers it a patch, the copy of the
// player's file the patch is applied to (the patch itself is smaller than
// the object). None when that does not fit in 64 bits.
std::optional<std::uint64_t> repair_working_bytes(const ManifestEntry& entry, const PatchOffers& patches = {});

// What the partial downloads that failed attempts keep for their next one
// may hold together: the objects of the `concurrency` largest repairs, so
// that a whole round of transfers cut short can go on where they stopped.
// None when that does not fit in 64 bits.
std::optional<std::uint64_t> kept_downloads_allowance(std::span<const ManifestEntry> mismatches,
                                                      std::size_t concurrency);

// What the repairs in flight may hold in the temporary folder together, each
// its working bytes: as much as the `concurrency` largest repairs hold, or,
// where the files are small, up to 64 MiB of them, so that many small files
// can be on their way at once (a concurrency of 1 keeps one repair at a
// time). None when that does not fit in 64 bits.
std::optional<std::uint64_t> repair_bytes_in_flight(std::span<const ManifestEntry> mismatches,
                                                    std::size_t concurrency, const PatchOffers& patches = {});

// The most the repairs of `mismatches` can add to the disk at one time: what
// the installed files add over the ones they replace, plus what the repairs
// in flight hold in the temporary folder, plus the kept partial downloads'
// allowance. None when that does not fit in 64 bits (sizes from a manifest
// are not to be trusted to add up).
Result<std::optional<std::uint64_t>> repair_peak_bytes(const std::filesystem::path& game_root,
                                                       std::span<const ManifestEntry> mismatches,
                                                       std::size_t concurrency, const PatchOffers& patches = {});

// Fails, saying both figures, when the free space of the game folder's disk
// is below that peak, and when the peak is beyond counting.
Result<void> require_room_for_repairs(const std::filesystem::path& game_root,
                                      std::span<const ManifestEntry> mismatches, std::size_t concurrency,
                                      const PatchOffers& patches = {});

} // namespace quorl
