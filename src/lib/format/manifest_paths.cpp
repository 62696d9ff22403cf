#include "format/manifest_paths.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/text.hpp"
#include "quorl/platform.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

constexpr std::array<std::string_view, 12> versioned_directories {
    "Animations", "Maps", "StaticMeshes", "SysTextures", "Textures", "Sounds",
    "music", "Voice", "L2text", "L2text_classic", "locales", "system_en",
};

constexpr std::array<std::string_view, 2> top_level_launcher_files {
    names::launcher_executable,
    names::secondary_launcher_executable,
};

bool is_any_of(std::string_view piece, std::span<const std::string_view> names)
{
    return std::ranges::any_of(names, [&](std::string_view name) { return ascii_iequals(piece, name); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A name as Windows makes up for files with long names ("LONGNA~1.UNR"): at
// most eight characters, a "~" and digits to end them, and an extension of
// at most three.
bool is_short_name(std::string_view piece)
{
    const std::size_t dot = piece.find('.');
    const std::string_view base = piece.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : piece.substr(dot + 1);
    const std::size_t tilde = base.rfind('~');
    return base.size() <= 8 && extension.size() <= 3 && extension.find('.') == std::string_view::npos
        && tilde != std::string_view::npos && tilde > 0 && tilde + 1 < base.size()
        && std::ranges::all_of(base.substr(tilde + 1), is_digit);
}

// Names that Windows reads as another file than the one written: it drops
// dots and spaces at the end of a name ("l2.exe." is "l2.exe", which would
// slip past the check for two spellings of one path), a short name may be
// another file's, and a device name with any extension ("NUL.txt",
// "com1.dat") is the device.
bool is_windows_alias(std::string_view piece)
{
    if (piece.back() == '.' || piece.back() == ' ' || is_short_name(piece))
        return true;
    std::string_view base = piece.substr(0, piece.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    constexpr std::array<std::string_view, 6> devices { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    if (is_any_of(base, devices))
        return true;
    if (base.size() < 4 || !(ascii_iequals(base.substr(0, 3), "COM") || ascii_iequals(base.substr(0, 3), "LPT")))
        return false;
    // COM1 to COM9 and COM0, and the superscript ones Windows also counts.
    const std::string_view number = base.substr(3);
    return (number.size() == 1 && is_digit(number[0])) || number == "\xc2\xb9" || number == "\xc2\xb2"
        || number == "\xc2\xb3";
}

} // namespace

Result<void> validate_manifest_path(std::string_view path, bool allow_any_top_level)
{
    auto invalid = [&] { return std::unexpected(make_error("invalid manifest path {}", path)); };
    if (path.empty() || path.front() == '/' || path.front() == '\\'
        || path.find_first_of("\\:") != std::string_view::npos
        || std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return invalid();

    std::string_view first_piece;
    bool single_piece = true;
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.empty() || piece == "." || piece == ".." || is_windows_alias(piece))
            return invalid();
        if (start == 0)
            first_piece = piece;
        if (end == std::string_view::npos)
            break;
        single_piece = false;
        start = end + 1;
    }

    if (allow_any_top_level)
        return {};
    if (single_piece && is_any_of(first_piece, top_level_launcher_files))
        return {};
    if (is_any_of(first_piece, versioned_directories))
        return {};
    return std::unexpected(make_error("path is outside versioned directories: {}", path));
}

Result<std::filesystem::path> destination_path(const std::filesystem::path& game_root,
                                               std::string_view manifest_path)
{
    QUORL_TRY(validate_manifest_path(manifest_path, false));
    // The rules above leave only plain names between the "/": the whole text
    // converts at once, with the platform's own separator.
    auto relative = path_from_utf8(manifest_path);
    relative.make_preferred();
    return game_root / relative;
}

Result<std::string> normalize_relative_path(const std::filesystem::path& root,
                                            const std::filesystem::path& path)
{
    auto shown = platform::display(path);
    auto root_it = root.begin();
    auto path_it = path.begin();
    for (; root_it != root.end(); ++root_it, ++path_it) {
        // An empty last component is what a trailing separator on the root leaves.
        if (root_it->empty() && std::next(root_it) == root.end())
            break;
        if (path_it == path.end() || *path_it != *root_it)
            return std::unexpected(Error("prefix not found")
                                       .context(fmt::format("{} is not below {}", shown,
                                                            platform::display(root))));
    }

    std::string relative;
    bool any = false;
    for (; path_it != path.end(); ++path_it) {
        const auto& component = *path_it;
        if (component.has_root_name() || component.has_root_directory() || component == "."
            || component == "..")
            return std::unexpected(make_error("unsupported relative path component in {}", shown));
        if (component.empty()) // a trailing separator
            continue;
        std::u8string utf8;
        try {
            utf8 = component.u8string();
        } catch (const std::exception&) {
            return std::unexpected(make_error("path is not valid UTF-8: {}", shown));
        }
        std::string name(utf8.begin(), utf8.end());
        if (!is_valid_utf8(name))
            return std::unexpected(make_error("path is not valid UTF-8: {}", shown));
        if (name.empty() || name.find_first_of("\\/") != std::string::npos)
            return std::unexpected(make_error("invalid path component in {}", shown));
        if (any)
            relative += '/';
        relative += name;
        any = true;
    }
    if (!any)
        return std::unexpected(make_error("empty relative path for {}", shown));
    return relative;
}

} // namespace quorl
