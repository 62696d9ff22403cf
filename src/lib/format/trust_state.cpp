/*
 * Keeps the trust state between runs as a small JSON file. Reading is all or nothing: a failed
 * read, an oversized file or a bad field gives no state. Writing builds the whole text in memory,
 * puts it in a neighbouring ".part" file and then moves that over the real one.
 */
#include "format/trust_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "format/json_fields.hpp"
#include "format/key_signatures.hpp"
#include "format/key_statement.hpp"
#include "quorl/platform.hpp"

namespace quorl {

namespace {

// Far above a statement's own limit, which the file holds once.
constexpr std::size_t max_state_bytes = 256u << 10;

} // namespace

std::optional<TrustState> read_trust_state(const std::filesystem::path& file)
{
    auto opened = platform::File::open_read_regular(file);
    if (!opened)
        return std::nullopt;
    std::string text;
    std::array<std::byte, 16u << 10> buffer;
    for (;;) {
        auto count = opened->read(buffer);
        if (!count)
            return std::nullopt;
        if (*count == 0)
            break;
        // Checked before appending, so the text never outgrows the limit: sixteen full reads of
        // 16,384 bytes make 262,144 and pass, and one byte more refuses the file.
        if (text.size() + *count > max_state_bytes)
            return std::nullopt;
        text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    // Anything that is not a state as written below is no state at all.
    auto document = json_fields::parse_document(text);
    if (!document)
        return std::nullopt;
    auto root = json_fields::ObjectReader::from(*document);
    if (!root)
        return std::nullopt;
    auto anchor = root->string("anchor");
    auto statement = root->optional_string("statement");
    auto highest_release = root->u64("highest_release");
    // The tests run left to right, so each value is known to be there before it is looked into.
    if (!anchor || !is_public_key_text(*anchor) || !statement || !highest_release
        || *highest_release > max_trust_number)
        return std::nullopt;
    return TrustState { .anchor = std::move(*anchor), .statement = std::move(*statement),
                        .highest_release = *highest_release };
}

Result<void> write_trust_state(const std::filesystem::path& file, const TrustState& state)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["anchor"] = state.anchor;
    // A missing statement is written as null, so the key is there either way.
    document["statement"] = state.statement ? nlohmann::ordered_json(*state.statement) : nullptr;
    document["highest_release"] = state.highest_release;
    // With the replace handler, ill-formed UTF-8 becomes U+FFFD; the default handler would throw
    // out of a function that reports errors by its Result.
    const auto text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    auto part = file;
    // Appends to the file name itself, so the part file sits in the same folder as the file it
    // replaces.
    part += ".part";
    auto written = [&]() -> Result<void> {
        QUORL_ASSIGN_OR_RETURN(auto out, platform::File::create_write(part));
        QUORL_TRY(out.write_all(std::as_bytes(std::span(text))));
        // Closed before the move, so an error that shows only at closing leaves the old file in
        // place.
        QUORL_TRY(out.close());
        return platform::move_replace(part, file);
    }();
    // Whichever step failed, the part file goes. The result of removing it is dropped so that the
    // caller sees the first error.
    if (!written)
        (void)platform::remove_file(part);
    return add_context(std::move(written), fmt::format("failed to write {}", platform::display(file)));
}

} // namespace quorl
