/*
 * Wraps the BLAKE3 C library in a movable hasher and builds the one-call helpers on it. The file
 * helpers go through hash_into, which reads an open file piece by piece into a hasher; hash_bytes
 * feeds its span in one update.
 */
#include "core/hash.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <vector>

#include <blake3.h>

#include "core/reuse_pool.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

constexpr std::size_t hash_buffer_size = 1024 * 1024;

} // namespace

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher()
    : m_state(std::make_unique<State>())
{
    blake3_hasher_init(&m_state->hasher);
}

// These are defaulted here and not in the header because unique_ptr must see the complete State to
// destroy it.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::byte> data)
{
    // A move leaves m_state null, so a moved-from hasher may only be destroyed or assigned to.
    assert(m_state && "update on a moved-from Blake3Hasher");
    blake3_hasher_update(&m_state->hasher, data.data(), data.size());
}

Digest Blake3Hasher::finalize() const
{
    assert(m_state && "finalize on a moved-from Blake3Hasher");
    static_assert(std::tuple_size_v<Digest> == BLAKE3_OUT_LEN);
    Digest digest {};
    // Finalizing leaves the hasher's state as it was, so more data may be added afterwards and a
    // later digest covers all of it.
    blake3_hasher_finalize(&m_state->hasher, reinterpret_cast<std::uint8_t*>(digest.data()), digest.size());
    return digest;
}

std::string Blake3Hasher::finalize_hex() const
{
    auto digits = digest_digits(finalize());
    return std::string(digits.data(), digits.size());
}

Result<std::string> hash_file(const std::filesystem::path& path)
{
    auto file = platform::File::open_read(path);
    if (!file)
        return std::unexpected(
            std::move(file).error().context(fmt::format("failed to open {}", platform::display(path))));
    return hash_file(*file);
}

std::string hash_bytes(std::span<const std::byte> bytes)
{
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize_hex();
}

Result<std::string> hash_file(platform::File& file)
{
    Blake3Hasher hasher;
    QUORL_TRY(hash_into(hasher, file));
    return hasher.finalize_hex();
}

Result<Digest> file_digest(platform::File& file)
{
    Blake3Hasher hasher;
    QUORL_TRY(hash_into(hasher, file));
    return hasher.finalize();
}

Result<std::uint64_t> hash_into(Blake3Hasher& hasher, platform::File& file)
{
    // Buffers are reused: a fresh megabyte for every small file would cost
    // more than hashing it.
    struct Buffer {
        std::vector<std::byte> bytes = std::vector<std::byte>(hash_buffer_size);
    };
    static ReusePool<Buffer> buffers;
    auto lease = buffers.take();
    std::span<std::byte> buffer(lease->bytes);
    std::uint64_t total = 0;
    for (;;) {
        // If a read fails midway, the hasher has already taken the earlier pieces, so its state
        // matches neither the old input nor the whole file.
        QUORL_ASSIGN_OR_RETURN(std::size_t count, file.read(buffer));
        if (count == 0)
            return total;
        // A read may fill only part of the buffer; what lies past `count` is left from earlier
        // reads and must stay out of the hash.
        hasher.update(buffer.first(count));
        total += count;
    }
}

} // namespace quorl
