/*
 * Loads numbered key statements from a folder, checks that they form a chain a launcher would
 * follow, and copies them into a release. read_checked_key_statements joins the first two steps:
 * the reader proves that names, contents and numbering agree, and the chain check then carries a
 * trusted statement forward from the root to the latest. The original bytes travel beside the
 * parsed form all the way, so that the copy writes what was read and not a new rendering. The copy
 * does not check the chain again, so its caller must pass statements that have been through it.
 */
#include "publisher/key_statement_folder.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.hpp"
#include "publisher/release_signing.hpp"
#include "quorl/build_settings.hpp"
#include "quorl/platform.hpp"
#include "quorl/publisher.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

// "12.txt" is statement 12; "012.txt", "12.TXT" or "notes.txt" name none.
std::optional<std::uint64_t> statement_version_of(const std::string& name)
{
    constexpr std::string_view suffix = ".txt";
    // The size test turns away a bare ".txt", so at least one character is left to parse. The test
    // for '0' also refuses "0.txt", as versions start at 1, and leaves every number a single
    // spelling, so two files cannot claim the same version.
    if (name.size() <= suffix.size() || !name.ends_with(suffix) || name.front() == '0')
        return std::nullopt;
    const auto digits = std::string_view(name).substr(0, name.size() - suffix.size());
    std::uint64_t version = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // The number must take up the whole stem: "12a.txt" stops early and names none. A number too
    // large for 64 bits, from 18446744073709551616 on, is an error of from_chars and is passed
    // over in the same way.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return version;
}

} // namespace

Result<std::vector<StatementFile>> read_key_statement_folder(const std::filesystem::path& folder)
{
    QUORL_ASSIGN_OR_RETURN(auto entries, add_context(platform::list_folder(folder),
                                                     fmt::format("failed to read the key statements in {}",
                                                                 platform::display(folder))));
    std::vector<std::pair<std::uint64_t, StatementFile>> found;
    for (const auto& entry : entries) {
        const auto version = statement_version_of(entry.name.string());
        if (!version)
            continue;
        const auto file = folder / entry.name;
        const auto shown = platform::display(file);
        // The cap bounds how much is read before anything is known about the content. From here on
        // a failure refuses the whole folder, whereas a name that is not a version was merely
        // skipped.
        QUORL_ASSIGN_OR_RETURN(auto bytes, add_context(read_text_capped(file, max_key_statement_bytes),
                                                       fmt::format("failed to read {}", shown)));
        QUORL_ASSIGN_OR_RETURN(auto statement, add_context(parse_key_statement(std::as_bytes(std::span(bytes))),
                                                           fmt::format("invalid key statement {}", shown)));
        // The numbering check below looks at file names alone, so name and content have to agree
        // first: a "3.txt" that holds statement 4 is refused.
        if (statement.statement.version != *version)
            return std::unexpected(make_error("{} holds key statement {}, not {}", shown, statement.statement.version,
                                              *version));
        found.emplace_back(*version, StatementFile { std::move(statement), std::move(bytes) });
    }
    // The folder listing is in the order of names, where "10.txt" comes before "2.txt"; the chain
    // needs the order of numbers.
    std::ranges::sort(found, {}, [](const auto& pair) { return pair.first; });
    std::vector<StatementFile> statements;
    for (auto& [version, statement] : found) {
        // The next version must be one more than the count so far. With 1, 2 and 4 present, two
        // are stored when 4 comes up, so 3 is reported as missing.
        if (version != statements.size() + 1)
            return std::unexpected(make_error("{} holds key statement {} but not {}: statements are numbered from 1 "
                                              "without a gap",
                                              platform::display(folder), version, statements.size() + 1));
        statements.push_back(std::move(statement));
    }
    return statements;
}

Result<void> check_key_statement_chain(const std::vector<StatementFile>& statements, std::string_view anchor_hex,
                                       std::string_view release_key_hex, UtcSeconds now)
{
    if (statements.empty())
        return std::unexpected(make_error("no key statement"));
    // Without the launchers' root, the first statement can only be held to
    // its own roots: it is signed by as many of them as it says it needs.
    const auto& first = statements.front().statement.statement;
    KeyStatement trusted = anchor_hex.empty()
        ? KeyStatement { .version = 0, .expires = {}, .roots = first.roots, .threshold = first.threshold,
                         .release_keys = {}, .release_reset = std::nullopt }
        : anchor_statement(std::string(anchor_hex));
    for (const auto& file : statements) {
        QUORL_ASSIGN_OR_RETURN(auto step, add_context(next_statement_step(trusted, file.statement),
                                                      fmt::format("key statement {} would be refused",
                                                                  file.statement.statement.version)));
        // Trust moves on with a statement that is taken, and the next one is judged against it.
        // Any other step that is not an error leaves trusted as it was.
        if (step == StatementStep::take)
            trusted = file.statement.statement;
    }
    // Statements that were passed over raise no error in the loop. If the last one was among them,
    // trusted still has an older version, and the checks below would judge the wrong statement.
    if (trusted.version != statements.back().statement.statement.version)
        return std::unexpected(make_error("launchers built with the root key {} would take none of these statements",
                                          anchor_hex));
    QUORL_ASSIGN_OR_RETURN(auto expires, parse_utc_time(trusted.expires));
    // Here the latest statement alone is held to the clock, and the moment of expiry itself still
    // passes.
    if (now > expires)
        return std::unexpected(make_error("the latest key statement, {}, expired on {}: sign a new one first",
                                          trusted.version, trusted.expires));
    // The keys are compared as text, so the hex must be spelled the same way on both sides, letter
    // case included.
    if (std::ranges::find(trusted.release_keys, release_key_hex) == trusted.release_keys.end())
        return std::unexpected(make_error("the latest key statement, {}, does not name the release key {} (the key "
                                          "of {})",
                                          trusted.version, release_key_hex, signing_seed_variable));
    return {};
}

Result<std::vector<StatementFile>> read_checked_key_statements(const std::filesystem::path& folder,
                                                               std::string_view anchor_hex,
                                                               std::string_view release_key_hex, UtcSeconds now)
{
    const auto context = fmt::format("refusing the key statements in {}", platform::display(folder));
    QUORL_ASSIGN_OR_RETURN(auto statements, add_context(read_key_statement_folder(folder), context));
    // An empty folder gets through the reader and is refused here, which is why the result holds
    // at least one statement.
    QUORL_TRY(add_context(check_key_statement_chain(statements, anchor_hex, release_key_hex, now),
                          context));
    return statements;
}

Result<void> copy_key_statements(const std::vector<StatementFile>& statements,
                                 const std::filesystem::path& release_root)
{
    const auto folder = release_root / names::key_statements_folder;
    QUORL_TRY(add_context(platform::create_folders(folder),
                          fmt::format("failed to create {}", platform::display(folder))));
    // A failure part-way returns at once and leaves the statements already written in place.
    for (const auto& file : statements)
        QUORL_TRY(replace_text(release_root / path_from_utf8(key_statement_name(file.statement.statement.version)),
                               file.bytes));
    return {};
}

} // namespace quorl
