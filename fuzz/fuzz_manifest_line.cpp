// One manifest line (the input up to its first line break): the engine's
// fast reader against the general JSON document reader with the same entry
// rules. Whatever the engine accepts, the second reader must accept and read
// the same; where the line stands in the text must not matter.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/manifest.hpp"
#include "fuzz_support.hpp"
#include "manifest_model.hpp"

namespace {

using namespace quorl;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto line = fuzz::as_text(data, size);
    line = line.substr(0, line.find('\n'));

    auto entries = parse_jsonl_manifest(line);
    std::string framed = " \t\n";
    framed += line;
    framed += "\r\n\n";
    auto again = parse_jsonl_manifest(framed);
    if (!entries) {
        require(!entries.error().chain().empty(), "a refusal says why");
        require(!again, "blank lines and blanks around a line change nothing");
        return 0;
    }
    fuzz::check_accepted(line, *entries);
    require(again.has_value() && *again == *entries, "blank lines and blanks around a line change nothing");
    return 0;
}
