/*
 * Reads resources linked into the test executable itself and checks its version information, icon
 * group and manifest. resource_bytes copies a resource's raw bytes from the current module and
 * returns empty when the resource is missing. version_string looks a string up in the 000004b0
 * table, the same language and code page pair the Translation check expects.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sha256.hpp"

namespace {

std::string resource_bytes(LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(nullptr, name, type);
    // An empty result stands for a missing resource, and the ASSERTs in the callers turn it into a
    // failure.
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* data = LockResource(loaded);
    // The bytes are copied into a string that VerQueryValueW can later point into while the block
    // stays alive.
    return std::string(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

std::wstring version_string(const std::string& block, const wchar_t* key) {
    void* value = nullptr;
    UINT length = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
    // An empty value counts as missing, and a found value is read up to its terminating null.
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) return {};
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(Resources, VersionInformation) {
    // Type 16 is RT_VERSION, and VS_VERSION_INFO is its usual id of 1.
    std::string block = resource_bytes(MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    ASSERT_FALSE(block.empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word holds major 1 and the low word minor 0, while the LS word is build 0 and
    // revision 0, giving 1.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    EXPECT_EQ(version_string(block, L"CompanyName"), L"tevrun");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"Kavlion");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"1.0.0");
    EXPECT_EQ(version_string(block, L"ProductName"), L"Kavlion");
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"1.0.0");

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // One language and code page pair is two WORDs, which is 4 bytes.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04b0);
}

TEST(Resources, IconGroupHoldsTheIconFile) {
    // Group 32512 lists one 16 x 16 image of 32 bits; that image is the PNG of assets/icon.ico.
    std::string group = resource_bytes(MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    // A group directory is a 6-byte header plus 14 bytes for each entry, so this size means
    // exactly one entry.
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(group[4], 1);  // one entry
    EXPECT_EQ(group[6], 16);
    EXPECT_EQ(group[7], 16);
    // The entry's resource id is the little-endian WORD at 6 + 12 = 18, the last field of the
    // entry.
    WORD id = static_cast<WORD>(static_cast<unsigned char>(group[18]) |
                                (static_cast<unsigned char>(group[19]) << 8));
    std::string image = resource_bytes(MAKEINTRESOURCEW(id), RT_ICON);
    std::string file = kavlion::context::test::read_source_file("assets/icon.ico");
    ASSERT_GT(file.size(), 22u);
    // The icon resource must equal the file after its 22 bytes of header and directory entry.
    EXPECT_EQ(image, file.substr(22));

    // This also checks that the system can load the group at the requested size.
    EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 16, 16, 0),
              nullptr);
}

TEST(Resources, ManifestAsksForCommonControlsSix) {
    // Type 24 is RT_MANIFEST, and id 1 is the manifest of an executable.
    std::string manifest = resource_bytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
}

}  // namespace
