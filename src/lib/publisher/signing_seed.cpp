#include "quorl/publisher.hpp"

#include <cstdlib>

#include "core/hex.hpp"
#include "format/signature.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// Holds the signing seed for one use and wipes it afterwards, so that no copy
// outlives the signature it was needed for.
class SigningSeed {
public:
    static Result<SigningSeed> from_environment()
    {
        const char* text = std::getenv(signing_seed_variable);
        if (!text || !*text)
            return std::unexpected(make_error("{} is not set", signing_seed_variable));
        auto parsed = parse_hex_32(text);
        if (!parsed)
            return std::unexpected(std::move(parsed).error());
        return SigningSeed(*parsed);
    }
    SigningSeed(const SigningSeed&) = delete;
    SigningSeed& operator=(const SigningSeed&) = delete;
    SigningSeed(SigningSeed&& other) noexcept
        : m_seed(other.m_seed)
    {
        wipe(other.m_seed);
    }
    ~SigningSeed() { wipe(m_seed); }

    const Bytes32& bytes() const { return m_seed; }

private:
    explicit SigningSeed(Bytes32& seed)
        : m_seed(seed)
    {
        wipe(seed);
    }
    static void wipe(Bytes32& bytes) { platform::wipe_secret(bytes); }
    Bytes32 m_seed {};
};

} // namespace

Result<std::string> sign_bytes(std::span<const std::byte> message)
{
    QUORL_ASSIGN_OR_RETURN(auto seed, SigningSeed::from_environment());
    return sign_bytes(seed.bytes(), message);
}

Result<std::string> default_public_key_hex()
{
    QUORL_ASSIGN_OR_RETURN(auto seed, SigningSeed::from_environment());
    return to_hex(public_key_of_seed(seed.bytes()));
}

Result<std::string> create_seed_file(const std::filesystem::path& seed_file)
{
    auto seed = random_seed();
    const auto public_key = to_hex(public_key_of_seed(seed));
    auto hex = to_hex(seed);
    platform::wipe_secret(seed);
    auto written = add_context(platform::create_private_file(seed_file, std::as_bytes(std::span(hex))),
                               fmt::format("failed to create seed file {}", platform::display(seed_file)));
    platform::wipe_secret(hex);
    QUORL_TRY(written);
    return public_key;
}

} // namespace quorl
