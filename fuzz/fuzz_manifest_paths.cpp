// The manifest path rules: which names a release may give its files and
// objects, where they land under the game folder, and the way back from a
// local path to a manifest path. The whole input is a manifest path; an input
// holding a NUL byte is also a root (before it) and a local path (after it).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "format/manifest_paths.hpp"
#include "fuzz_support.hpp"
#include "manifest_model.hpp"

namespace {

using namespace quorl;
using fuzz::require;

void check_manifest_path(std::string_view path)
{
    auto strict = validate_manifest_path(path, false);
    auto lenient = validate_manifest_path(path, true);
    require(!strict || lenient, "an entry's path is also a valid object name");
    if (lenient)
        require(fuzz::is_plain_relative(path), "a valid path cannot leave the folder it is under");

    const auto& root = fuzz::game_root();
    auto destination = destination_path(root, path);
    require(destination.has_value() == strict.has_value(), "a path has a destination when it is a valid entry path");
    if (!destination)
        return;
    require(destination->string() == root.string() + "/" + std::string(path), "the destination is the path below the root");
    auto relative = destination->lexically_relative(root);
    require(!relative.empty() && *relative.begin() != "..", "the destination is below the root");
    if (is_valid_utf8(path)) {
        auto back = normalize_relative_path(root, *destination);
        require(back.has_value() && *back == path, "a destination leads back to its manifest path");
    }
}

// Whatever the way back gives is a plain "/"-separated UTF-8 name below the root.
void check_way_back(const std::filesystem::path& root, const std::filesystem::path& path)
{
    auto relative = normalize_relative_path(root, path);
    if (!relative) {
        require(!relative.error().chain().empty(), "a refusal says why");
        return;
    }
    require(is_valid_utf8(*relative), "the way back gives UTF-8");
    const std::string& text = *relative;
    require(!text.empty() && text.front() != '/' && text.find('\\') == std::string::npos,
            "the way back gives a relative name without backslashes");
    for (std::size_t start = 0;;) {
        auto end = text.find('/', start);
        auto piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        require(!piece.empty() && piece != "." && piece != "..", "the way back gives plain pieces");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = fuzz::as_text(data, size);
    check_manifest_path(input);

    if (auto separator = input.find('\0'); separator != std::string_view::npos)
        check_way_back(std::string(input.substr(0, separator)), std::string(input.substr(separator + 1)));
    else
        check_way_back(fuzz::game_root(), fuzz::game_root().string() + "/" + std::string(input));
    return 0;
}
