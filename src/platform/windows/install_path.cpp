#include "platform/install_path.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/handle.hpp"
#include "platform/windows/reparse.hpp"

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

// What may change each part of the way: write, delete, or take over the file or folder (its
// owner and list), and for folders delete or rename what they hold. In the folder holding the
// program adding entries counts too: the loader looks there first for libraries, and in a
// "kavlion.exe.local" folder beside the program.
constexpr ACCESS_MASK kTakeOver = DELETE | WRITE_DAC | WRITE_OWNER;

// Setting or removing a reparse point's data takes either right. Extended attributes take no
// part in a lookup, so writing them re-points nothing.
constexpr ACCESS_MASK kRepoint = FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

ACCESS_MASK change_rights(PathPart part, PartForm form) {
    const ACCESS_MASK rights = kTakeOver | (form == PartForm::ReparsePoint ? kRepoint : 0);
    switch (part) {
        case PathPart::Program:
            return rights | FILE_WRITE_DATA | FILE_APPEND_DATA;
        case PathPart::ProgramFolder:
            return rights | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
        case PathPart::Above:
            break;
    }
    return rights | FILE_DELETE_CHILD;
}

// SYSTEM, Administrators, TrustedInstaller; CREATOR OWNER, which grants no one on the object
// itself, and OWNER RIGHTS, which grants the owner (checked on its own).
constexpr std::array<std::wstring_view, 5> kSystemAccounts{
    L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
    L"S-1-3-0",  L"S-1-3-4",
};

bool is_system_account(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return false;
    const std::wstring_view name(text);
    bool found = false;
    for (const auto account : kSystemAccounts) found = found || name == account;
    LocalFree(text);
    return found;
}

bool trusted(PSID sid, const void* installer) {
    return is_system_account(sid) ||
           (installer != nullptr && EqualSid(sid, const_cast<void*>(installer)));
}

// With the attributes readable, so that a reparse point can be told from a plain file or folder.
HANDLE open_for_security(const fs::path& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// One part, looked at where it stands: a link on the way is judged itself, never its target,
// and also by who may point it elsewhere.
std::optional<ProgramPathFault> part_fault(const fs::path& path, PathPart part,
                                           const void* installer) {
    const FileHandle handle(open_for_security(path, false));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        return ProgramPathFault{path, static_cast<int>(GetLastError())};
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD code = GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return ProgramPathFault{path, static_cast<int>(code)};
    const PartForm form = is_reparse_point(handle.get()) ? PartForm::ReparsePoint : PartForm::Plain;
    const bool others = descriptor_lets_others_change(descriptor, part, form, installer);
    LocalFree(descriptor);
    if (others) return ProgramPathFault{path, 0};
    return std::nullopt;
}

// The root first, then every folder down to the program.
std::optional<ProgramPathFault> way_fault(const fs::path& program, const void* installer) {
    std::vector<fs::path> way;
    for (fs::path part = program;; part = part.parent_path()) {
        way.push_back(part);
        if (part == part.root_path() || part.parent_path() == part) break;
    }
    for (std::size_t i = way.size(); i-- > 0;) {
        const PathPart part = i == 0   ? PathPart::Program
                              : i == 1 ? PathPart::ProgramFolder
                                       : PathPart::Above;
        if (auto fault = part_fault(way[i], part, installer)) return fault;
    }
    return std::nullopt;
}

// Where the system's lookup of the path ends, with links followed; the "\\?\" form given back as
// a plain path.
std::optional<fs::path> final_path(const fs::path& program, int& error) {
    const FileHandle handle(open_for_security(program, true));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(GetLastError());
        return std::nullopt;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), 0);
        if (length == 0) {
            error = static_cast<int>(GetLastError());
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length);
    }
    const std::wstring_view unc = L"\\\\?\\UNC\\";
    const std::wstring_view local = L"\\\\?\\";
    if (buffer.starts_with(unc)) return fs::path(L"\\\\" + buffer.substr(unc.size()));
    if (buffer.starts_with(local)) return fs::path(buffer.substr(local.size()));
    return fs::path(buffer);
}

}  // namespace

bool descriptor_lets_others_change(const void* descriptor, PathPart part, PartForm form,
                                   const void* installer) {
    const auto sd = const_cast<void*>(descriptor);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return true;
    // An owner may always rewrite the list.
    if (!trusted(owner, installer)) return true;
    PACL list = nullptr;
    BOOL present = FALSE;
    if (!GetSecurityDescriptorDacl(sd, &present, &list, &defaulted)) return true;
    if (!present || list == nullptr) return true;

    GENERIC_MAPPING file_mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                 FILE_ALL_ACCESS};
    const ACCESS_MASK rights = change_rights(part, form);
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(list, i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Passed on to what is made inside, not applied here.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        switch (header->AceType) {
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
                // Denials only take rights away.
                continue;
            case ACCESS_ALLOWED_ACE_TYPE:
                break;
            default:
                // Grants of another form (conditions, objects) are not judged: they count.
                return true;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        ACCESS_MASK mask = allowed->Mask;
        MapGenericMask(&mask, &file_mapping);
        if ((mask & rights) == 0) continue;
        if (!trusted(const_cast<DWORD*>(&allowed->SidStart), installer)) return true;
    }
    return false;
}

// The way as given, links judged where they stand, then the way the links lead to.
std::optional<ProgramPathFault> program_path_fault(const fs::path& program) {
    const auto installer = own_account_sid();  // the account that installs
    const void* sid = installer.empty() ? nullptr : installer.data();
    std::error_code ec;
    const fs::path absolute = fs::absolute(program, ec);
    if (ec) return ProgramPathFault{program, ec.value()};
    if (auto fault = way_fault(absolute, sid)) return fault;

    int error = 0;
    const auto reached = final_path(absolute, error);
    if (!reached) return ProgramPathFault{absolute, error};
    if (*reached == absolute) return std::nullopt;
    return way_fault(*reached, sid);
}

}  // namespace kavlion::platform
