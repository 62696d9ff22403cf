// Whole manifest texts (JSON Lines), as the check reads them from the server
// with the run's workers. An accepted text is held to the entry rules, read
// again line by line by a second reader, and written and read back. One input
// in about four thousand (those whose hash has its top twelve bits clear) is
// also grown past the size at which the reading is split among the workers,
// and both ways of reading must then agree.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/manifest.hpp"
#include "fuzz_support.hpp"
#include "manifest_model.hpp"
#include "quorl/runtime.hpp"

namespace {

using namespace quorl;
using fuzz::require;

// Never destroyed: its workers wait for jobs until the process ends.
Runtime* runtime = nullptr;

// The size from which the reading is split among workers is 1 MiB.
constexpr std::size_t split_reading_bytes = 1 << 20;

std::uint64_t fnv1a(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

bool same_outcome(const Result<std::vector<ManifestEntry>>& left, const Result<std::vector<ManifestEntry>>& right)
{
    if (left.has_value() != right.has_value())
        return false;
    return left ? *left == *right : left.error().chain() == right.error().chain();
}

// The text, a line of blanks long enough to split the reading, and the text
// again: the two halves go to different workers, and a failure in the second
// must still be named by its line in the whole text.
void check_split_reading(std::string_view text)
{
    std::string grown(text);
    grown += '\n';
    grown.append(split_reading_bytes, ' ');
    grown += '\n';
    grown += text;
    auto alone = parse_jsonl_manifest(grown);
    auto split = parse_jsonl_manifest(grown, *runtime);
    require(same_outcome(alone, split), "a manifest read in parts reads as when read whole");
    if (split)
        fuzz::check_accepted(grown, *split);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    runtime = new Runtime(2);
    fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    auto entries = parse_jsonl_manifest(text, *runtime);
    if (entries) {
        fuzz::check_accepted(text, *entries);

        const auto file = fuzz::scratch_folder() / "manifest.txt";
        require(write_jsonl_manifest(file, *entries).has_value(), "accepted entries can be written");
        const auto written = fuzz::read_file(file);
        auto reread = parse_jsonl_manifest(written, *runtime);
        require(reread.has_value() && *reread == *entries, "written entries read back unchanged");
    } else {
        require(!entries.error().chain().empty(), "a refusal says why");
    }

    if (!text.empty() && fnv1a(text) >> 52 == 0)
        check_split_reading(text);
    return 0;
}
