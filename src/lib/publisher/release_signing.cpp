/*
 * Supplies the values and file operations around a signed release: its number, its expiry, the
 * signatures over its index, and capped reading and replacing of small text files. The functions
 * hold no shared state; the time is passed in by the caller, while the signing seeds come from the
 * environment on each call. Failures are returned as errors.
 */
#include "publisher/release_signing.hpp"

#include <array>

#include "format/key_signatures.hpp"
#include "format/key_statement.hpp"
#include "publisher/signing_seed.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"

namespace quorl {

// Writes the UTC time as decimal digits, so that a later second gives a larger number: 2031-04-05
// 06:07:08 becomes 20310405060708.
std::uint64_t release_number_at(UtcSeconds time)
{
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    const std::uint64_t digits[] = {
        static_cast<std::uint64_t>(static_cast<int>(date.year())), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), static_cast<std::uint64_t>(clock.hours().count()),
        static_cast<std::uint64_t>(clock.minutes().count()), static_cast<std::uint64_t>(clock.seconds().count()),
    };
    // Each step shifts by two digits, which every part after the year fits: 2031, then 203104,
    // then 20310405. Single-digit parts thus keep their leading zero.
    std::uint64_t number = digits[0];
    for (std::size_t part = 1; part < std::size(digits); ++part)
        number = number * 100 + digits[part];
    return number;
}

Result<std::uint64_t> release_number(std::optional<std::uint64_t> given, UtcSeconds now)
{
    if (!given)
        return release_number_at(now);
    // The limit itself is accepted, and only a given number is checked.
    if (*given > max_trust_number)
        return std::unexpected(make_error("invalid release number {}: it must be below 2^63", *given));
    return *given;
}

Result<std::string> expiry_after(UtcSeconds now, std::chrono::days lifetime)
{
    // A century keeps every expiry within the four-digit years a signed
    // document can write.
    constexpr std::chrono::days longest { 36500 };
    // Both ends are accepted: 1 and 36500 days pass, 0 and 36501 do not. The check comes before
    // the addition, so an extreme lifetime never reaches the date arithmetic.
    if (lifetime.count() < 1 || lifetime > longest)
        return std::unexpected(make_error("invalid lifetime of {} days: it must be from 1 to {} days",
                                          lifetime.count(), longest.count()));
    return format_utc_time(now + lifetime);
}

// Both signatures cover exactly these bytes, so the index must be final before the call.
Result<IndexSignatures> sign_index(std::span<const std::byte> index_bytes)
{
    QUORL_ASSIGN_OR_RETURN(auto release_seed, SigningSeed::from_environment(signing_seed_variable));
    // The legacy seed is optional, but an error in reading it ends the call instead of falling
    // back to the release seed.
    QUORL_ASSIGN_OR_RETURN(auto legacy_seed,
                           add_context(SigningSeed::from_environment_if_set(legacy_signing_seed_variable),
                                       fmt::format("invalid {}", legacy_signing_seed_variable)));
    IndexSignatures signatures;
    signatures.release_key_hex = release_seed.public_key_hex();
    QUORL_ASSIGN_OR_RETURN(auto release_signature, release_seed.sign(index_bytes));
    const std::array lines { KeySignature { signatures.release_key_hex, release_signature } };
    signatures.signatures = write_key_signatures(lines);
    // Without a legacy seed the release seed signs again, and both key fields then name the same
    // key.
    const auto& legacy = legacy_seed ? *legacy_seed : release_seed;
    signatures.legacy_key_hex = legacy.public_key_hex();
    QUORL_ASSIGN_OR_RETURN(signatures.legacy_signature, legacy.sign(index_bytes));
    return signatures;
}

Result<std::string> read_text_capped(const std::filesystem::path& file, std::uint64_t limit)
{
    QUORL_ASSIGN_OR_RETURN(auto input, platform::File::open_read_regular(file));
    std::string text;
    std::array<std::byte, 16 << 10> buffer;
    for (;;) {
        QUORL_ASSIGN_OR_RETURN(std::size_t count, input.read(buffer));
        if (count == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
        // Checked after each chunk, so the text exceeds the limit by at most 16 KiB before it is
        // refused. A file of exactly `limit` bytes is returned.
        if (text.size() > limit)
            return std::unexpected(make_error("larger than {} bytes", limit));
    }
}

Result<void> write_text(const std::filesystem::path& file, std::string_view text)
{
    QUORL_ASSIGN_OR_RETURN(auto out, platform::File::create_write(file));
    QUORL_TRY(out.write_all(std::as_bytes(std::span(text))));
    // The result of closing is passed on, since a write error may surface only then.
    return out.close();
}

Result<void> replace_text(const std::filesystem::path& file, std::string_view text)
{
    // For index.txt this is .index.txt.part in the same folder, so the move stays within one file
    // system. The name is fixed, so calls for one file must not overlap.
    auto temporary = file;
    temporary.replace_filename("." + file.filename().string() + ".part");
    auto replaced = [&]() -> Result<void> {
        QUORL_TRY(write_text(temporary, text));
        return platform::move_replace(temporary, file);
    }();
    // The temporary file is removed on a failed write or move. The result of the removal is
    // ignored so that the first error is the one reported.
    if (!replaced) {
        (void)platform::remove_file(temporary);
        return std::unexpected(std::move(replaced).error().context(
            fmt::format("failed to write {}", platform::display(file))));
    }
    return {};
}

} // namespace quorl
