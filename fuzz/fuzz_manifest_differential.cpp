// Whole manifest texts, read by the engine (simdjson first, nlohmann where it
// declines) and by the reader built on nlohmann alone: they must agree on the
// verdict, on every entry and on the message, word for word. The engine reads
// lines in place where the text goes on far enough, and from a padded copy
// near its end; the input's own buffer ends where the data does, so
// AddressSanitizer sees any read past it.

#include <cstddef>
#include <cstdint>

#include "format/manifest.hpp"
#include "fuzz_support.hpp"
#include "support/manifest_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorl;
    const auto text = fuzz::as_text(data, size);
    auto read = parse_jsonl_manifest(text);
    auto expected = test::parse_jsonl_manifest_reference(text);
    fuzz::require(read.has_value() == expected.has_value(), "both readers give the same verdict");
    if (read)
        fuzz::require(*read == *expected, "both readers give the same entries");
    else
        fuzz::require(read.error().chain() == expected.error().chain(), "both readers give the same message");
    return 0;
}
