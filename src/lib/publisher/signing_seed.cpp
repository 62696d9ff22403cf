/*
 * Reads a signing seed from an environment variable or a small file, signs with it or derives its
 * public key, and creates new seed files. Each factory parses into a local buffer and hands it to
 * the private constructor, which copies the seed and wipes the buffer. From then on the object
 * owns the seed, and moving or destroying it wipes what is left behind.
 */
#include "publisher/signing_seed.hpp"

#include <array>
#include <cstdlib>

#include "format/signature.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"

namespace quorl {

namespace {

// A seed file holds 64 digits and perhaps a line break; a longer one is not
// a seed file, and is not read into memory whole.
constexpr std::size_t max_seed_file_bytes = 256;

} // namespace

// Takes a non-const reference so that it can wipe the caller's copy; the argument cannot be used
// as a seed afterwards.
SigningSeed::SigningSeed(Bytes32& seed)
    : m_seed(seed)
{
    platform::wipe_secret(seed);
}

// The member is copied before the body runs, so the wipe cannot lose the seed. The moved-from
// object must not sign.
SigningSeed::SigningSeed(SigningSeed&& other) noexcept
    : m_seed(other.m_seed)
{
    platform::wipe_secret(other.m_seed);
}

SigningSeed::~SigningSeed() { platform::wipe_secret(m_seed); }

Result<SigningSeed> SigningSeed::from_environment(const char* variable)
{
    QUORL_ASSIGN_OR_RETURN(auto seed, from_environment_if_set(variable));
    if (!seed)
        return std::unexpected(make_error("{} is not set", variable));
    return std::move(*seed);
}

Result<std::optional<SigningSeed>> SigningSeed::from_environment_if_set(const char* variable)
{
    const char* text = std::getenv(variable);
    // An empty variable counts as unset, but malformed text is an error, not none.
    if (!text || !*text)
        return std::nullopt;
    auto parsed = parse_hex_32(text);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    return std::optional<SigningSeed>(SigningSeed(*parsed));
}

Result<SigningSeed> SigningSeed::from_file(const std::filesystem::path& file)
{
    const auto context = fmt::format("failed to read seed file {}", platform::display(file));
    QUORL_ASSIGN_OR_RETURN(auto input, add_context(platform::File::open_read_regular(file), context));
    // One byte more than the limit tells a full file from an overlong one: a file of 300 bytes
    // stops the loop at 257, which is refused below.
    std::array<std::byte, max_seed_file_bytes + 1> buffer {};
    std::size_t length = 0;
    for (;;) {
        auto count = input.read(std::span(buffer).subspan(length));
        if (!count) {
            platform::wipe_secret(buffer);
            return std::unexpected(std::move(count).error().context(context));
        }
        // A read may return less than asked for, so reading goes on until the end of the file or a
        // full buffer.
        if (*count == 0 || (length += *count) == buffer.size())
            break;
    }
    auto parsed = length > max_seed_file_bytes
        ? Result<Bytes32>(std::unexpected(make_error("longer than {} bytes", max_seed_file_bytes)))
        : parse_hex_32(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
    // Wiped before the result is looked at, so a failed parse leaves no digits behind either.
    platform::wipe_secret(buffer);
    if (!parsed)
        return std::unexpected(std::move(parsed).error().context(
            fmt::format("invalid seed file {}", platform::display(file))));
    return SigningSeed(*parsed);
}

Result<std::string> SigningSeed::sign(std::span<const std::byte> message) const { return sign_bytes(m_seed, message); }

std::string SigningSeed::public_key_hex() const { return to_hex(public_key_of_seed(m_seed)); }

Result<std::string> sign_bytes(std::span<const std::byte> message)
{
    QUORL_ASSIGN_OR_RETURN(auto seed, SigningSeed::from_environment(signing_seed_variable));
    return seed.sign(message);
}

Result<std::string> default_public_key_hex()
{
    QUORL_ASSIGN_OR_RETURN(auto seed, SigningSeed::from_environment(signing_seed_variable));
    return seed.public_key_hex();
}

Result<std::string> create_seed_file(const std::filesystem::path& seed_file)
{
    // The public key is derived first because the seed is wiped as soon as its hex form exists.
    auto seed = random_seed();
    const auto public_key = to_hex(public_key_of_seed(seed));
    auto hex = to_hex(seed);
    platform::wipe_secret(seed);
    auto written = add_context(platform::create_private_file(seed_file, std::as_bytes(std::span(hex))),
                               fmt::format("failed to create seed file {}", platform::display(seed_file)));
    // Comes before the error check, so the digits are wiped even when the file could not be
    // created.
    platform::wipe_secret(hex);
    QUORL_TRY(written);
    return public_key;
}

} // namespace quorl
