// The patch list reader: any text is read or refused with a reason, never a
// crash. Whatever it accepts holds to the rules of a patch and to the
// publisher's order, one patch per earlier content of a file, and reads back
// the same once the writer has written it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "format/patch_list.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorl;
using fuzz::require;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)fuzz::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    auto entries = parse_patch_list(text);
    if (!entries) {
        require(!entries.error().chain().empty(), "a refusal says why");
        return 0;
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& entry = (*entries)[i];
        require(validate_patch_entry(entry).has_value(), "an accepted entry holds to the rules");
        require(entry.patch == patch_object_name(entry.patch_hash), "a patch is named after its hash");
        if (i > 0) {
            const auto& before = (*entries)[i - 1];
            require(std::tie(before.path, before.from_hash) < std::tie(entry.path, entry.from_hash),
                    "accepted lines are in order, one per earlier content of a file");
        }
    }
    const auto file = fuzz::scratch_folder() / "files_patches.txt";
    auto written = write_patch_list(file, *entries);
    require(written.has_value(), "an accepted list can be written");
    auto again = parse_patch_list(fuzz::read_file(file));
    require(again.has_value() && *again == *entries, "what is written reads back the same");
    return 0;
}
