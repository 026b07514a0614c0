// Windows: the program file as users get it: one file that needs no library beside it but the
// system's own, a windowed program, with its version information, icon and manifest.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kavlion_executable.hpp"

using namespace kavlion;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, both iterators are at end and
// the vector is empty, so PeFile finds no DOS header and headers() returns null.
std::vector<char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 64-bit PE file's headers, read from its bytes; checked against the file's size throughout.
class PeFile {
  public:
    // Follows e_lfanew from the DOS header to the NT headers. nt_ is kept only when the PE
    // signature and the 64-bit optional header magic both match; otherwise headers() returns null.
    explicit PeFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {
        const auto* dos = at<IMAGE_DOS_HEADER>(0);
        if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
        // e_lfanew is signed, so a negative value becomes a huge size_t that at() rejects.
        nt_ = at<IMAGE_NT_HEADERS64>(static_cast<std::size_t>(dos->e_lfanew));
        if (nt_ != nullptr && (nt_->Signature != IMAGE_NT_SIGNATURE ||
                               nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)) {
            nt_ = nullptr;
        }
    }
    const IMAGE_NT_HEADERS64* headers() const { return nt_; }

    // The names of the libraries the file imports; nullopt where the table does not parse.
    std::optional<std::vector<std::string>> imports() const {
        // This dereferences nt_ without a check, so callers must first confirm headers() is
        // non-null, as the test does.
        const auto& entry = nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        std::vector<std::string> names;
        // Walks the descriptor array one entry at a time until an entry whose Name is 0, which
        // ends the table. A table with only that entry yields an empty list.
        for (DWORD rva = entry.VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            const auto offset = file_offset(rva);
            const auto* import = offset ? at<IMAGE_IMPORT_DESCRIPTOR>(*offset) : nullptr;
            if (import == nullptr) return std::nullopt;
            if (import->Name == 0) return names;
            const auto name = file_offset(import->Name);
            if (!name) return std::nullopt;
            const char* text = bytes_.data() + *name;
            // strnlen is bounded by the bytes left in the file, so a name without a terminating
            // NUL stops at the file's end.
            names.emplace_back(text, strnlen(text, bytes_.size() - *name));
        }
    }

  private:
    template <typename T>
    const T* at(std::size_t offset) const {
        // The check is written as a subtraction so that offset + sizeof(T) cannot overflow.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }
    std::optional<std::size_t> file_offset(DWORD rva) const {
        // IMAGE_FIRST_SECTION finds the section table after the optional header, using its
        // declared size; subtracting the buffer start turns that pointer into an offset that at()
        // can check.
        const std::size_t first = reinterpret_cast<const char*>(IMAGE_FIRST_SECTION(nt_)) -
                                  bytes_.data();
        for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
            const auto* section = at<IMAGE_SECTION_HEADER>(first + i * sizeof(IMAGE_SECTION_HEADER));
            if (section == nullptr) return std::nullopt;
            // The larger of the virtual and raw sizes is used, so an RVA inside either span
            // matches.
            const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
            if (rva >= section->VirtualAddress && rva - section->VirtualAddress < size) {
                // Worked example: a section at VirtualAddress 0x2000 with PointerToRawData 0x600
                // maps RVA 0x2010 to file offset 0x610.
                return section->PointerToRawData + (rva - section->VirtualAddress);
            }
        }
        return std::nullopt;
    }

    std::vector<char> bytes_;
    const IMAGE_NT_HEADERS64* nt_ = nullptr;
};

std::wstring lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

}  // namespace

TEST(ProgramFile, NeedsNoLibraryButTheSystemsAndOpensNoConsole) {
    const PeFile program(file_bytes(test::kavlion_executable()));
    ASSERT_NE(program.headers(), nullptr) << test::kavlion_executable();
    EXPECT_EQ(program.headers()->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(program.headers()->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    const auto imports = program.imports();
    ASSERT_TRUE(imports);
    EXPECT_FALSE(imports->empty());
    // The system's libraries are those of its own folder (under Wine, Wine's); the compiler's
    // runtime (libstdc++, libgcc, winpthread) is linked in and never stands there.
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    for (const auto& name : *imports) {
        const fs::path library(name);
        EXPECT_TRUE(fs::exists(fs::path(system) / library)) << name;
        // The comparison is case-insensitive, so a runtime library such as LIBSTDC++-6.DLL is
        // caught as well as libstdc++-6.dll.
        EXPECT_FALSE(lower(library.wstring()).starts_with(L"lib")) << name;
    }
}

TEST(ProgramFile, CarriesItsVersionIconAndManifest) {
    const auto path = test::kavlion_executable();
    DWORD unused = 0;
    // A size of 0 means the file has no version resource; the second argument is only an out
    // parameter that the API sets to zero.
    std::vector<char> version(GetFileVersionInfoSizeW(path.c_str(), &unused));
    ASSERT_FALSE(version.empty()) << GetLastError();
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(version.size()),
                                    version.data()));
    void* value = nullptr;
    UINT length = 0;
    // The root query "\\" returns the fixed-size VS_FIXEDFILEINFO block.
    ASSERT_TRUE(VerQueryValueW(version.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // The high word of dwFileVersionMS is the major version and the low word is the minor, so
    // these two checks together require version 1.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    ASSERT_TRUE(VerQueryValueW(version.data(), L"\\StringFileInfo\\000004b0\\ProductName",
                               &value, &length));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"Kavlion");

    // Loading as a data file and image resource maps the file for reading resources only; none of
    // its code runs.
    const HMODULE module = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
    const auto resource = [&](LPCWSTR name, LPCWSTR type) -> std::string {
        HRSRC found = FindResourceW(module, name, type);
        // A missing resource yields an empty string, which then fails the size and content checks
        // below.
        if (found == nullptr) return {};
        const void* data = LockResource(LoadResource(module, found));
        return std::string(static_cast<const char*>(data), SizeofResource(module, found));
    };
    const std::string manifest = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
    const std::string icons = resource(MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
    // Freeing the module here is fine because both strings already hold copies of the resource
    // bytes.
    FreeLibrary(module);
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos) << manifest;
    // The group's header (reserved, type 1, count 1), then one 16 × 16 entry.
    ASSERT_GE(icons.size(), 6u + 14u);
    // The group icon header is three little-endian WORDs: reserved 0, type 1 for icons, and an
    // entry count of 1. Each entry after it is 14 bytes.
    EXPECT_EQ(icons.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    // The first two bytes of an entry are its width and height in pixels.
    EXPECT_EQ(icons[6], 16);
    EXPECT_EQ(icons[7], 16);
}
