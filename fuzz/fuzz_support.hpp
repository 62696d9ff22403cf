#pragma once

// What the fuzz targets share: a broken invariant is a crash, so that libFuzzer
// keeps the input that broke it; files go to a folder of the process's own.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace quorl::fuzz {

[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

inline void require(bool holds, const char* what)
{
    if (!holds)
        fail(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

inline std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// The ASCII blanks " \t\n\r\f\v", as the engine trims them; written out again
// here so that a change on either side shows.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view model_trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace detail {
inline std::filesystem::path& scratch_path()
{
    static std::filesystem::path path;
    return path;
}
inline void remove_scratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratch_path(), ignored);
}
} // namespace detail

// A fresh folder under the temporary folder (TMPDIR), removed at exit. Made
// on the first call: call it from LLVMFuzzerInitialize, so that its memory is
// not counted against the first input.
inline const std::filesystem::path& scratch_folder()
{
    static const bool made = [] {
        auto pattern = (std::filesystem::temp_directory_path() / "quorl-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            fail("cannot create a scratch folder");
        detail::scratch_path() = pattern;
        std::atexit(detail::remove_scratch);
        return true;
    }();
    (void)made;
    return detail::scratch_path();
}

inline void write_file(const std::filesystem::path& file, std::string_view content)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    require(out.good(), "cannot write a scratch file");
}

inline std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    require(in.good(), "cannot read a scratch file");
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

} // namespace quorl::fuzz
