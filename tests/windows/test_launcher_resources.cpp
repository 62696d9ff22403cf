// The launcher's resource script, compiled into this program: the icon group
// holds every image of quorl.ico, the manifest is the file byte for byte and
// asks for no elevation, and the version record names the product.

#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#define UNICODE
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace {

std::string_view resource(const wchar_t* type, WORD id)
{
    HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (!found)
        return {};
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    return { static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found) };
}

std::uint16_t u16_at(std::string_view bytes, std::size_t offset)
{
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(LauncherResources, IconGroupHoldsEveryImageOfTheIcon)
{
    auto group = resource(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), 6u);
    auto ico = quorl::test::read_file(QUORL_LAUNCHER_ICON);
    // Both start with reserved 0, type 1 (icon) and the image count.
    EXPECT_EQ(u16_at(group, 2), 1);
    EXPECT_EQ(u16_at(group, 4), u16_at(ico, 4));
    EXPECT_GE(u16_at(group, 4), 1);
    EXPECT_NE(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1)), nullptr);
}

TEST(LauncherResources, ManifestIsTheFileWithThePlayersSettings)
{
    auto manifest = resource(RT_MANIFEST, 1); // CREATEPROCESS_MANIFEST_RESOURCE_ID
    EXPECT_EQ(manifest, quorl::test::read_file(QUORL_LAUNCHER_MANIFEST));
    // No elevation (a game folder under the player's own profile needs
    // none); paths past 260 characters; sharp text on every monitor; and
    // Windows 10 and 11 named, or Windows runs the program in a compatibility mode.
    const std::string_view settings[] = {
        R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
        ">true</longPathAware>",
        ">PerMonitorV2</dpiAwareness>",
        R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
    };
    for (auto setting : settings)
        EXPECT_NE(manifest.find(setting), std::string_view::npos) << setting;
}

TEST(LauncherResources, VersionRecordNamesTheProduct)
{
    wchar_t path[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD size = ::GetFileVersionInfoSizeW(path, nullptr);
    ASSERT_NE(size, 0u);
    std::vector<char> record(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, record.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u); // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u); // .0.0

    struct Case {
        const wchar_t* key;
        std::wstring_view value;
    };
    const Case cases[] = {
        { L"\\StringFileInfo\\000004b0\\FileDescription", L"Quorl Launcher" },
        { L"\\StringFileInfo\\000004b0\\ProductName", L"Quorl" },
        { L"\\StringFileInfo\\000004b0\\FileVersion", L"0.1.0" },
    };
    for (const auto& c : cases) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(::VerQueryValueW(record.data(), c.key, reinterpret_cast<void**>(&text), &length));
        EXPECT_TRUE(std::wstring_view(text) == c.value);
    }
}

} // namespace
