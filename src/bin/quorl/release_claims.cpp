/*
 * Puts a release's claims on the command line, checks their text and prints what was signed.
 * add_release_claim_options binds the options to fields of the caller's ReleaseClaims, so that
 * object must stay at its address until parsing is over. The validators run on the raw text before
 * CLI11 converts it, and answer with an empty string to accept it or a message to refuse it.
 */
#include "release_claims.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "quorl/build_settings.hpp"

namespace quorl::cli {

namespace {

constexpr int longest_days = 36500;

} // namespace

CLI::Validator day_count()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            int days = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
            // from_chars stops at the first character it can't use, so "30d" reads as 30 with
            // `end` on the "d"; only the comparison with the end of the text refuses it. "-5"
            // parses and falls to the lower bound.
            if (error != std::errc() || end != text.data() + text.size() || days < 1 || days > longest_days)
                return "Value " + text + " must be a whole number of days from 1 to " + std::to_string(longest_days);
            return {};
        },
        "DAYS");
}

CLI::Validator trust_number()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
            std::uint64_t number = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            // The test for empty text must come first, since front() needs a character. 2^63 still
            // fits in `number`, so only the last comparison refuses it.
            if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc()
                || end != text.data() + text.size() || number > largest)
                return "Value " + text + " must be a whole number from 0 to 2^63 - 1 (" + std::to_string(largest)
                    + ")";
            return {};
        },
        "N");
}

void print_signing(std::uint64_t release, const std::string& expires, std::optional<std::uint64_t> key_statement,
                   const std::string& release_key, const std::string& legacy_key)
{
    fmt::print("release: {}, expires {}\n", release, expires);
    if (key_statement)
        fmt::print("key statement: {}\n", *key_statement);
    fmt::print("public key: {}\n", release_key);
    if (!legacy_key.empty() && legacy_key != release_key)
        fmt::print("files.txt.sig key: {}\n", legacy_key);
}

void add_release_claim_options(CLI::App& command, ReleaseClaims& claims, int default_days)
{
    // Set before the option is added: capture_default_str records the value the field holds at
    // that moment for the help text.
    claims.expires_in_days = default_days;
    claims.release_option = command.add_option("--release", claims.release_number,
                       "Release number written into the index, below 2^63; launchers refuse one lower than a "
                       "release they installed")
        ->check(trust_number());
    command.add_option("--expires-in", claims.expires_in_days,
                       "Days until the index expires: launchers refuse it afterwards, until `quorl resign` signs "
                       "it again")
        ->check(day_count())
        ->capture_default_str();
    command.add_option("--keys", claims.key_statements,
                       "Folder of key statements (quorl keys sign): served with the release, the latest naming "
                       "the release key");
    claims.root_key = build_settings::release_public_key_hex;
    command.add_option("--root-key", claims.root_key,
                       "The root key launchers are built with, which the key statements must start from (64 hex "
                       "digits)")
        ->capture_default_str();
}

} // namespace quorl::cli
