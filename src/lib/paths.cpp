/*
 * Maps manifest paths, which are UTF-8 text with "/" between names, to places under the game
 * folder and back. destination_path runs validate_manifest_path before it builds anything, while
 * normalize_relative_path goes the other way, from a disk path to manifest text.
 * exclude_running_executable combines destination_path, absolute_path and paths_equal to drop the
 * entry that would overwrite the program now running. Name comparisons against the lists and
 * between whole paths ignore ASCII case only. The last two functions handle slashes in URLs, not
 * in file paths.
 */
#include "quorl/paths.hpp"

#include <algorithm>
#include <array>

#include "platform/platform.hpp"
#include "quorl/manifest.hpp"
#include "text.hpp"

namespace quorl {

namespace {

constexpr std::array<std::string_view, 12> versioned_directories {
    "Animations", "Maps", "StaticMeshes", "SysTextures", "Textures", "Sounds",
    "music", "Voice", "L2text", "L2text_classic", "locales", "system_en",
};

constexpr std::array<std::string_view, 2> top_level_launcher_files {
    "QuorlLauncher.exe",
    "Launcher-Secundario.exe",
};

// Independent of the locale, and bytes above 0x7f pass unchanged, so UTF-8 sequences survive
// lowercasing.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_any_of(std::string_view piece, std::span<const std::string_view> names)
{
    return std::ranges::any_of(names, [&](std::string_view name) { return ascii_iequals(piece, name); });
}

// Strict check: besides broken sequences it refuses overlong forms, surrogates and values above
// 0x10ffff. Empty text is valid.
bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length. 0 marks a byte that cannot start
        // one, such as a continuation byte 0x80 to 0xbf.
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1f and
        // the start value 3; the loop then makes (3 << 6) | 0x29 = 0xe9.
        std::uint32_t code_point = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code_point = (code_point << 6) | (next & 0x3f);
        }
        // Indexed by length: the lowest code point that needs that many bytes. C0 AF decodes to
        // 0x2f, below 0x80, so this second spelling of "/" is refused.
        constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code_point < smallest[length] || code_point > 0x10ffff
            || (code_point >= 0xd800 && code_point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text)
{
    // The char8_t view makes the path constructor read the bytes as UTF-8; from plain char,
    // Windows would use its ANSI code page.
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

} // namespace

std::string ascii_lowercase(std::string_view text)
{
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    return lowered;
}

bool ascii_iequals(std::string_view left, std::string_view right)
{
    return std::ranges::equal(left, right, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// Works on the text alone and never touches the disk. With allow_any_top_level the shape of the
// path is still checked, but not its first folder.
Result<void> validate_manifest_path(std::string_view path, bool allow_any_top_level)
{
    auto invalid = [&] { return std::unexpected(make_error("invalid manifest path {}", path)); };
    // A colon could name a drive or an alternate stream on Windows, and a backslash is a separator
    // there, so neither may appear anywhere.
    if (path.empty() || path.front() == '/' || path.front() == '\\'
        || path.find_first_of("\\:") != std::string_view::npos)
        return invalid();

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty piece comes from a doubled or trailing "/": "Maps/" splits into "Maps" and "".
        // Refusing ".." keeps the joined path from climbing out of the game folder.
        if (piece.empty() || piece == "." || piece == "..")
            return invalid();
        pieces.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }

    if (allow_any_top_level)
        return {};
    // Launcher names count only as the whole path; in a folder they must pass the directory rule
    // like other files.
    if (pieces.size() == 1 && is_any_of(pieces.front(), top_level_launcher_files))
        return {};
    if (is_any_of(pieces.front(), versioned_directories))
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

// Compares components as written, without resolving links or folding case, so both paths must
// already be in the same form. Root /srv/game/ and path /srv/game/Maps/a.unr give "Maps/a.unr"; a
// path equal to the root is an error.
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
        // The end test comes first because a path shorter than the root has no component left to
        // read.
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
        // The conversion can throw on Windows for names that are not valid UTF-16. On POSIX the
        // bytes come through unchecked, hence the separate UTF-8 test below.
        try {
            utf8 = component.u8string();
        } catch (const std::exception&) {
            return std::unexpected(make_error("path is not valid UTF-8: {}", shown));
        }
        std::string name(utf8.begin(), utf8.end());
        if (!is_valid_utf8(name))
            return std::unexpected(make_error("path is not valid UTF-8: {}", shown));
        // A backslash is a legal character in a POSIX file name, but validate_manifest_path would
        // refuse the resulting text.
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

// Also serves paths that do not exist yet: the nearest existing ancestor is canonicalised and the
// missing names are appended. If only /srv/game exists, /srv/game/Maps/a.unr recurses once for
// Maps and then gains a.unr.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path)
{
    std::error_code code;
    if (platform::file_metadata(path)) {
        auto canonical = std::filesystem::canonical(path, code);
        if (code)
            return std::unexpected(
                os_error(code).context(fmt::format("failed to canonicalize {}", platform::display(path))));
        return canonical;
    }

    auto parent = path.parent_path();
    // Ends the recursion: a root is its own parent, and a bare relative name has an empty one.
    if (parent.empty() || parent == path)
        return std::unexpected(make_error("path has no parent: {}", platform::display(path)));

    std::filesystem::path absolute_parent;
    if (platform::file_metadata(parent)) {
        absolute_parent = std::filesystem::canonical(parent, code);
        if (code)
            return std::unexpected(os_error(code));
    } else {
        QUORL_ASSIGN_OR_RETURN(absolute_parent, absolute_path(parent));
    }

    auto name = path.filename();
    // Appending "." or ".." to a canonical parent would leave a result that is no longer
    // canonical.
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(make_error("path has no final component: {}", platform::display(path)));
    return absolute_parent / name;
}

bool paths_equal(const std::filesystem::path& left, const std::filesystem::path& right)
{
    return ascii_iequals(platform::display(left), platform::display(right));
}

// Edits entries in place. An unknown executable path leaves the list untouched and still succeeds,
// while a failure to resolve a known one is returned.
Result<void> exclude_running_executable(const std::filesystem::path& game_root,
                                        std::vector<ManifestEntry>& entries)
{
    auto executable = platform::executable_path();
    if (!executable)
        return {};
    QUORL_ASSIGN_OR_RETURN(auto running, absolute_path(*executable));

    // Canonicalising costs a system call per path component, too much for a
    // client of 100,000 files. Only an entry with the executable's file name
    // can be the executable: canonical forms differ from their paths in the
    // folders alone, except for a link, and the rename that installs a file
    // replaces a link without touching what it points to.
    const std::string running_name = platform::display(running.filename());
    std::erase_if(entries, [&](const ManifestEntry& entry) {
        std::string_view name = entry.path;
        // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole name stays.
        name.remove_prefix(name.rfind('/') + 1);
        if (!ascii_iequals(name, running_name))
            return false;
        auto destination = destination_path(game_root, entry.path);
        // Entries whose path is invalid or cannot be resolved stay in the list; no error is raised
        // for them here.
        if (!destination)
            return false;
        auto absolute = absolute_path(*destination);
        return absolute && paths_equal(*absolute, running);
    });
    return {};
}

std::string normalize_base_url(std::string_view url)
{
    std::string normalized(trim_blanks(url));
    // The empty test must come first, since back() on an empty string is undefined; blank input
    // becomes "/".
    if (normalized.empty() || normalized.back() != '/')
        normalized += '/';
    return normalized;
}

std::string join_url(std::string_view base, std::string_view relative)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += relative;
    return url;
}

} // namespace quorl
