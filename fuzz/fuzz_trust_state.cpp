// The game folder's trust state file, as a damaged disk, another program or
// a hand edit may leave it. Whatever it holds, it reads as a state or as
// none, and a state that reads is written back to mean the same.
//
// What reads is held to the stricter rule below: a value that is not one of
// the launcher's own (a negative or fractional release, true, a number past
// 2^63) would pin every later release as a rollback, so it must read as none
// instead of as some other number; a file with more after its JSON is
// damaged, and reads as none too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "format/key_statement.hpp"
#include "format/trust_state.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

std::filesystem::path input_file;
std::filesystem::path output_file;

bool is_lower_hex(std::string_view text, std::size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<TrustState> model_read(std::string_view text)
{
    // nlohmann stops at a NUL as if the text ended there; JSON has no place for one.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // A key given twice would mean two things to two readers.
    std::vector<std::set<std::string>> keys;
    bool twice = false;
    const auto document = nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::object_start)
                keys.emplace_back();
            else if (event == nlohmann::json::parse_event_t::object_end)
                keys.pop_back();
            else if (event == nlohmann::json::parse_event_t::key)
                twice |= !keys.back().insert(parsed.get<std::string>()).second;
            return true;
        },
        false);
    if (twice)
        return std::nullopt;
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const auto anchor = document.find("anchor");
    const auto statement = document.find("statement");
    const auto highest = document.find("highest_release");
    // A state with no statement is the built-in key's, with the key or without it.
    if (anchor == document.end() || highest == document.end())
        return std::nullopt;
    if (!anchor->is_string() || !is_lower_hex(anchor->get_ref<const std::string&>(), 64))
        return std::nullopt;
    const bool has_statement = statement != document.end() && !statement->is_null();
    if (has_statement && !statement->is_string())
        return std::nullopt;
    if (!highest->is_number_unsigned() || highest->get<std::uint64_t>() > max_trust_number)
        return std::nullopt;
    TrustState state { .anchor = anchor->get<std::string>(), .statement = std::nullopt,
                       .highest_release = highest->get<std::uint64_t>() };
    if (has_statement)
        state.statement = statement->get<std::string>();
    return state;
}

bool same_state(const TrustState& left, const TrustState& right)
{
    return left.anchor == right.anchor && left.statement == right.statement
        && left.highest_release == right.highest_release;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    input_file = fuzz::scratch_folder() / "input.json";
    output_file = fuzz::scratch_folder() / "output.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The reader gives up on files far longer than a state; the model does not.
    if (size > (64u << 10))
        return 0;
    const auto text = fuzz::as_text(data, size);
    fuzz::write_file(input_file, text);
    auto state = read_trust_state(input_file);
    auto expected = model_read(text);
    require(state.has_value() == expected.has_value(),
            "a file reads as a state if and only if it holds one the launcher could have written");
    if (!state)
        return 0;
    require(same_state(*state, *expected), "a state reads as the values the file gives");

    require(write_trust_state(output_file, *state).has_value(), "a state that read can be written");
    auto part = output_file;
    part += ".part";
    require(!std::filesystem::exists(part), "a finished write leaves no part file");
    const auto written = fuzz::read_file(output_file);
    auto reread = read_trust_state(output_file);
    require(reread.has_value(), "a written state reads back");
    require(same_state(*state, *reread), "a written state reads back unchanged");
    require(write_trust_state(output_file, *reread).has_value(), "a state can be written again");
    require(fuzz::read_file(output_file) == written, "writing a state is stable");
    return 0;
}
