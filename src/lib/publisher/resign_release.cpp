/*
 * Renews a published release in place: its index gets a new expiry, a release number no lower than
 * its own and, when a folder is given, more key statements, then is signed again. The old index is
 * read and checked first, and what is not changed here is carried over as parsed. Checks and
 * signing all come before the first write, so a refusal leaves the release folder as it was. The
 * writes then go from key statements through signatures to the index.
 */
#include "quorl/publisher.hpp"

#include "core/utc_time.hpp"
#include "format/index.hpp"
#include "publisher/key_statement_folder.hpp"
#include "publisher/release_signing.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

// The statements the release serves, when it serves any.
Result<std::vector<StatementFile>> served_statements(const std::filesystem::path& release_root)
{
    // No entry of that name means no statements and is no error; a lookup that fails is passed on
    // instead of being taken for an empty list.
    const auto folder = release_root / names::key_statements_folder;
    QUORL_ASSIGN_OR_RETURN(auto kind, platform::entry_kind(folder));
    if (!kind)
        return std::vector<StatementFile> {};
    return read_key_statement_folder(folder);
}

// A statement a launcher may already have taken stays as it was: the new
// folder may only add to what the release serves.
Result<void> check_extends(const std::vector<StatementFile>& served, const std::vector<StatementFile>& given,
                           const std::filesystem::path& given_folder)
{
    // With 2 statements served, a folder of 1 is refused, while one of 3 passes if its first 2
    // match byte for byte. This length check also keeps `given[i]` in range below.
    if (given.size() < served.size())
        return std::unexpected(make_error("the release serves key statement {}, which {} does not hold", served.size(),
                                          platform::display(given_folder)));
    for (std::size_t i = 0; i < served.size(); ++i)
        if (given[i].bytes != served[i].bytes)
            return std::unexpected(make_error("key statement {} of {} is not the one the release serves", i + 1,
                                              platform::display(given_folder)));
    return {};
}

} // namespace

Result<ResignSummary> resign_release(const ResignConfig& config)
{
    const auto& root = config.release_root;
    const auto index_file = root / names::index_file;
    // One reading of the clock serves the expiry, a stamped release number and the statement
    // checks, so they cannot disagree about the time.
    const auto now = utc_now();
    const auto shown = platform::display(index_file);
    QUORL_ASSIGN_OR_RETURN(auto old_bytes, add_context(read_text_capped(index_file, max_index_bytes),
                                                       fmt::format("failed to read {}", shown)));
    QUORL_ASSIGN_OR_RETURN(auto index, add_context(parse_main_index(std::as_bytes(std::span(old_bytes))),
                                                   fmt::format("invalid {}", shown)));
    QUORL_TRY(add_context(accept_main_index(index), fmt::format("invalid {}", shown)));
    QUORL_ASSIGN_OR_RETURN(auto expires, expiry_after(now, config.expires_in));
    // An index from before release numbers gets one.
    const auto kept = config.release ? config.release : index.release;
    // A number kept from the index passes the same upper limit as a given one. Keeping it
    // unchanged is allowed: the check below refuses 6 over an index of 7, but not 7.
    QUORL_ASSIGN_OR_RETURN(const auto release, release_number(kept, now));
    // Every launcher that installed the release would refuse it.
    if (index.release && release < *index.release)
        return std::unexpected(make_error("release {} is lower than the release's own, {}: launchers that installed "
                                          "it would refuse it",
                                          release, *index.release));

    // Needs the signing seed in the environment, so an unset one ends the run here.
    QUORL_ASSIGN_OR_RETURN(auto release_key, default_public_key_hex());
    QUORL_ASSIGN_OR_RETURN(auto served, add_context(served_statements(root),
                                                    fmt::format("refusing the key statements of {}",
                                                                platform::display(root))));
    std::vector<StatementFile> statements;
    // A given folder takes precedence over the served one. With neither a folder nor a number in
    // the index, `statements` stays empty and `index.keys` stays unset.
    if (!config.key_statements.empty()) {
        QUORL_ASSIGN_OR_RETURN(statements, read_checked_key_statements(config.key_statements, config.root_key_hex, release_key,
                                                                               now));
        QUORL_TRY(check_extends(served, statements, config.key_statements));
    } else if (index.keys) {
        // The served statements are checked again, since the key signing now or the time may not
        // be what they were at the last signing.
        QUORL_ASSIGN_OR_RETURN(statements, read_checked_key_statements(root / names::key_statements_folder,
                                                                       config.root_key_hex, release_key, now));
        if (statements.back().statement.statement.version != *index.keys)
            return std::unexpected(make_error("{} names key statement {}, but the release serves 1 to {}",
                                              shown, *index.keys,
                                              statements.back().statement.statement.version));
    }
    // Launchers ask every release under a statement for its product.
    if (!statements.empty() && !index.product)
        return std::unexpected(make_error("{} names no product, which a release under key statements must: publish "
                                          "it again",
                                          shown));

    // Copied, not moved: the summary still needs `expires`.
    index.expires = expires;
    index.release = release;
    if (!statements.empty())
        index.keys = statements.back().statement.statement.version;
    // Serialized once: the bytes signed here are the very bytes written below, as a signature
    // holds for no others.
    const auto index_bytes = write_main_index(index);
    QUORL_ASSIGN_OR_RETURN(auto signatures, sign_index(std::as_bytes(std::span(index_bytes))));

    // What the new index names is in place before the index.
    if (!config.key_statements.empty())
        QUORL_TRY(copy_key_statements(statements, root));
    // Each file is replaced whole, but the three renames are separate steps; an error in one
    // returns at once and leaves the later files as they were.
    QUORL_TRY(replace_text(root / names::index_signatures_file, signatures.signatures));
    QUORL_TRY(replace_text(root / names::index_signature_file, signatures.legacy_signature));
    QUORL_TRY(replace_text(index_file, index_bytes));
    return ResignSummary { .release = release,
                           .expires = std::move(expires),
                           .key_statement = index.keys,
                           .public_key_hex = std::move(signatures.release_key_hex),
                           .legacy_key_hex = std::move(signatures.legacy_key_hex) };
}

} // namespace quorl
