#include "format/trust_state.hpp"

#include <nlohmann/json.hpp>

#include "format/key_signatures.hpp"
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
    std::string text(max_state_bytes + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        auto count = opened->read(std::as_writable_bytes(std::span(text).subspan(size)));
        if (!count)
            return std::nullopt;
        if (*count == 0)
            break;
        size += *count;
    }
    if (size > max_state_bytes)
        return std::nullopt;
    text.resize(size);
    try {
        const auto document = nlohmann::json::parse(text);
        TrustState state;
        state.anchor = document.at("anchor").get<std::string>();
        if (!is_public_key_text(state.anchor))
            return std::nullopt;
        if (const auto& statement = document.at("statement"); !statement.is_null())
            state.statement = statement.get<std::string>();
        state.highest_release = document.at("highest_release").get<std::uint64_t>();
        return state;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Result<void> write_trust_state(const std::filesystem::path& file, const TrustState& state)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["anchor"] = state.anchor;
    document["statement"] = state.statement ? nlohmann::ordered_json(*state.statement) : nullptr;
    document["highest_release"] = state.highest_release;
    const auto text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    auto part = file;
    part += ".part";
    auto written = [&]() -> Result<void> {
        QUORL_ASSIGN_OR_RETURN(auto out, platform::File::create_write(part));
        QUORL_TRY(out.write_all(std::as_bytes(std::span(text))));
        QUORL_TRY(out.close());
        return platform::move_replace(part, file);
    }();
    if (!written)
        (void)platform::remove_file(part);
    return add_context(std::move(written), fmt::format("failed to write {}", platform::display(file)));
}

} // namespace quorl
