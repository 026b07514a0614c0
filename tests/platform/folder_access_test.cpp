#include "platform/folder_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/temp_folder.hpp"
#include "../support/unsafe_folders.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace kavlion::platform;

namespace {

class FolderAccess : public ::testing::Test {
  protected:
    kavlion::test::TempFolder temp_{"folders"};
    const fs::path dir_ = temp_.path();
};

#ifdef _WIN32

std::wstring descriptor_text(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr)) {
        return L"<none>";
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// A descriptor from its text, checked as folder_trust checks a folder's.
bool trusted(const wchar_t* sddl, OwnAccount own = OwnAccount::NotTrusted) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
        << GetLastError();
    const bool result = descriptor_trusted(descriptor, own);
    LocalFree(descriptor);
    return result;
}

// The text of this process's account, for descriptors that name it.
std::wstring own_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    std::wstring result(text);
    LocalFree(text);
    return result;
}

#endif

}  // namespace

#ifdef _WIN32

// Wine keeps no security descriptor of its own for a folder: it shows one made from the Linux
// mode, owned by the running account. So the descriptor the program builds and the check are
// tested here on descriptors made in the test; the folder tests below hold on both.
TEST(FolderDescriptor, TheProtectedDescriptorGivesOnlySystemAndAdministratorsChange) {
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        PROTECTED_FOLDER_SDDL, SDDL_REVISION_1, &built, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(built, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from above";
    EXPECT_EQ(descriptor_text(built),
              L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)");
    EXPECT_TRUE(descriptor_trusted(built, OwnAccount::NotTrusted));
    LocalFree(built);
}

TEST(FolderDescriptor, AnotherOwnerOrAnyoneElseWithAChangeRightIsUntrusted) {
    struct Case {
        const wchar_t* sddl;
        bool trusted;
    };
    const Case cases[] = {
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;OICI;0x1200a9;;;BU)", true},
        // Denials only take rights away.
        {L"O:BAD:(D;OICI;FA;;;WD)(A;OICI;FA;;;BA)", true},
        // Owned by a user: the owner may always rewrite the list.
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
        {L"O:BUD:P(A;OICI;FA;;;SY)", false},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", false},
        // What C:\ProgramData gives the users: to create folders and files in it.
        {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)", false},
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x10000;;;AU)", false},  // delete
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x40000;;;AU)", false},  // change the list
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x80000;;;AU)", false},  // take the owner
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;GW;;;AU)", false},
        // Inherit-only: it would give every file made inside to the user.
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.sddl).string());
        EXPECT_EQ(trusted(c.sddl), c.trusted);
    }
}

TEST(FolderDescriptor, NoListAtAllLetsEveryoneDoEverything) {
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_FALSE(descriptor_trusted(&descriptor, OwnAccount::Trusted));
}

TEST(FolderDescriptor, TheOwnAccountCountsOnlyWhereAsked) {
    const std::wstring own =
        L"O:" + own_sid() + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + own_sid() + L")";
    EXPECT_TRUE(trusted(own.c_str(), OwnAccount::Trusted));
    EXPECT_FALSE(trusted(own.c_str(), OwnAccount::NotTrusted));
}

#else

TEST(FolderMode, OwnedByRootOrTheOwnAccountAndWritableByNoOneElse) {
    const uid_t own = ::geteuid();
    const uid_t other = own == 4242 ? 4243 : 4242;
    struct Case {
        uid_t owner;
        mode_t mode;
        OwnAccount counts;
        bool trusted;
    };
    const Case cases[] = {
        {0, 0755, OwnAccount::NotTrusted, true},   {0, 0700, OwnAccount::NotTrusted, true},
        {0, 0775, OwnAccount::NotTrusted, false},  {0, 0757, OwnAccount::NotTrusted, false},
        {0, 01777, OwnAccount::NotTrusted, false}, {other, 0755, OwnAccount::Trusted, false},
        {own, 0755, OwnAccount::Trusted, true},    {own, 0775, OwnAccount::Trusted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.owner << " " << std::oct << c.mode);
        EXPECT_EQ(mode_trusted(c.owner, S_IFDIR | c.mode, c.counts), c.trusted);
    }
    EXPECT_EQ(mode_trusted(own, S_IFDIR | 0755, OwnAccount::NotTrusted), own == 0);
}

#endif

TEST_F(FolderAccess, AMadeFolderReadsBackProtected) {
    const fs::path made = dir_ / "Kavlion";
    ASSERT_TRUE(create_protected_folder(made));
    EXPECT_EQ(folder_trust(made, OwnAccount::Trusted), FolderTrust::Trusted);
#ifdef _WIN32
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(made.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &descriptor),
              0u);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Where the system keeps the descriptor it reads back as made (not under Wine).
    if ((control & SE_DACL_PROTECTED) != 0) {
        EXPECT_EQ(descriptor_text(descriptor),
                  L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)");
    }
    LocalFree(descriptor);
#else
    // Whatever the mask says.
    const mode_t former = ::umask(0);
    ASSERT_TRUE(create_protected_folder(dir_ / "unmasked"));
    ::umask(former);
    for (const fs::path& folder : {made, dir_ / "unmasked"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
#endif
    const auto again = create_protected_folder(made);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_already_exists(again.error())) << again.error();
}

TEST_F(FolderAccess, AFolderEveryoneMayWriteIsUntrustedUntilProtected) {
    const fs::path folder = dir_ / "open";
    fs::create_directory(folder);
    ASSERT_TRUE(kavlion::test::open_to_everyone(folder));
    EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Untrusted);
    ASSERT_TRUE(protect_folder(folder));
    EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Trusted);
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
#endif
}

#ifndef _WIN32
TEST_F(FolderAccess, AnotherUsersFolderIsUntrustedAndRootTakesItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    const fs::path folder = dir_ / "theirs";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Untrusted);
    ASSERT_TRUE(protect_folder(folder));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(folder_trust(folder, OwnAccount::NotTrusted), FolderTrust::Trusted);
}
#endif

TEST_F(FolderAccess, LinksAreReportedAndNotFollowed) {
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    const fs::path link = dir_ / "logs";
    ASSERT_TRUE(kavlion::test::make_link(outside, link));
    EXPECT_EQ(folder_trust(link, OwnAccount::Trusted), FolderTrust::Link);
    EXPECT_TRUE(is_link(link));
    EXPECT_FALSE(protect_folder(link));
    EXPECT_FALSE(is_link(outside));
    kavlion::test::remove_link(link);
    EXPECT_TRUE(fs::exists(outside));

    kavlion::test::write_file(dir_ / "file", "x");
    EXPECT_EQ(folder_trust(dir_ / "file", OwnAccount::Trusted), FolderTrust::NotAFolder);
    const auto missing = folder_trust(dir_ / "missing", OwnAccount::Trusted);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
}
