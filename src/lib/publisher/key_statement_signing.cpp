/*
 * Writes the next key statement into the operator's folder, signed with the given root seeds.
 * write_next_key_statement reads the statements that exist, fills what the request leaves open
 * from the latest of them, signs the resulting line and reads its own output back. The folder and
 * the file are touched last, after the new statement has passed the checks a reader would make, so
 * a refused request leaves the disk as it was.
 */
#include "quorl/publisher.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "format/key_statement.hpp"
#include "publisher/key_statement_folder.hpp"
#include "publisher/release_signing.hpp"
#include "publisher/signing_seed.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// The reader treats a missing folder as an error, but before the first statement it is the normal
// state, so it counts as holding none.
Result<std::vector<StatementFile>> existing_statements(const std::filesystem::path& folder)
{
    QUORL_ASSIGN_OR_RETURN(auto kind, platform::entry_kind(folder));
    if (!kind)
        return std::vector<StatementFile> {};
    return read_key_statement_folder(folder);
}

} // namespace

Result<WrittenKeyStatement> write_next_key_statement(const KeyStatementRequest& request)
{
    if (request.root_seed_files.empty())
        return std::unexpected(make_error("no root seed given: a key statement is signed by root keys"));
    QUORL_ASSIGN_OR_RETURN(auto existing, existing_statements(request.folder));
    std::vector<SigningSeed> seeds;
    // Runs parallel to seeds: seed_keys[i] is the public key of seeds[i], and the signing loop
    // relies on that. Both skip a repeated seed, so files for roots A, B and A give two
    // signatures.
    std::vector<std::string> seed_keys;
    for (const auto& file : request.root_seed_files) {
        QUORL_ASSIGN_OR_RETURN(auto seed, SigningSeed::from_file(file));
        auto key = seed.public_key_hex();
        // The same root given twice signs once.
        if (std::ranges::find(seed_keys, key) != seed_keys.end())
            continue;
        seed_keys.push_back(std::move(key));
        seeds.push_back(std::move(seed));
    }

    // A first statement follows the built-in root of launchers that were
    // built with the first root seed's key.
    const KeyStatement trusted = existing.empty() ? anchor_statement(seed_keys.front())
                                                  : existing.back().statement.statement;
    KeyStatement next;
    // With statements 1 to 4 in the folder this is 5.
    next.version = trusted.version + 1;
    QUORL_ASSIGN_OR_RETURN(next.expires, expiry_after(utc_now(), request.expires_in));
    // Roots and threshold carry over from the latest statement unless the request sets them; a
    // first statement takes the keys that sign it and a threshold of 1. The release keys and the
    // reset below do not carry over, so the request must name them every time.
    next.roots = !request.roots.empty() ? request.roots : existing.empty() ? seed_keys : trusted.roots;
    next.threshold = request.threshold.value_or(existing.empty() ? 1 : trusted.threshold);
    next.release_keys = request.release_keys;
    next.release_reset = request.release_reset;

    const auto line = write_key_statement_line(next);
    std::vector<KeySignature> signatures;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        // The signatures cover the bytes of this line, and the same line goes into the file;
        // building it anew after signing could make them fail.
        QUORL_ASSIGN_OR_RETURN(auto signature, seeds[i].sign(std::as_bytes(std::span(line))));
        signatures.push_back({ seed_keys[i], std::move(signature) });
    }
    const auto text = write_key_statement_file(line, signatures);
    // Read back as a launcher reads it, so that whatever the reader refuses
    // (a malformed key, a threshold above the roots) is refused here.
    QUORL_ASSIGN_OR_RETURN(auto parsed, add_context(parse_key_statement(std::as_bytes(std::span(text))),
                                                    fmt::format("key statement {} would be invalid", next.version)));
    // Being well formed is not enough: the statement must also be acceptable to whoever trusts the
    // one before it.
    QUORL_TRY(add_context(check_statement_successor(trusted, parsed),
                          fmt::format("key statement {} would not be taken", next.version)));

    const auto file = request.folder / path_from_utf8(fmt::format("{}.txt", next.version));
    QUORL_TRY(add_context(platform::create_folders(request.folder),
                          fmt::format("failed to create {}", platform::display(request.folder))));
    // On Windows the file is created with CREATE_NEW, so if two runs both arrive at number 5, the
    // later one fails and does not overwrite the first.
    QUORL_TRY(add_context(platform::create_private_file(file, std::as_bytes(std::span(text))),
                          fmt::format("failed to write key statement {}", platform::display(file))));
    return WrittenKeyStatement { next.version, file };
}

} // namespace quorl
