/*
 * Tests of the checks that decide whether a folder or file can be trusted. On Windows, Wine keeps
 * no real descriptors, so descriptor_trusted, folder_trust_of and file_trust_of are given security
 * descriptors built from SDDL text. The helpers descriptor_text, trusted and own_sid convert
 * between text and descriptors, and each frees what Windows allocated. On Linux, mode_trusted and
 * file_trust_of are checked against owner, mode and link count values directly. Both platforms
 * then exercise create_protected_folder, folder_trust, file_trust, read_trusted_file,
 * AppendFile::trust and rename_no_replace on real entries in a fresh fixture folder.
 */
#include "platform/folder_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/temp_folder.hpp"
#include "../support/unsafe_folders.hpp"
#include "platform/append_file.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace kavlion::platform;

namespace {

class FolderAccess : public ::testing::Test {
  protected:
    // dir_ is initialised from temp_, which works only because temp_ is declared first; members
    // are initialised in declaration order.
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
    // The conversion allocated the descriptor with LocalAlloc, so LocalFree must release it after
    // the check.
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
    // The resulting "S-" text can stand wherever SDDL names an account, as in
    // TheOwnAccountCountsOnlyWhereAsked.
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
    // The "P" after "D:" in the text sets SE_DACL_PROTECTED, which stops entries being inherited
    // from the parent folder.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from above";
    // The expected text has the administrators as owner, full access for SY and BA inherited by
    // subfolders and files, and a narrower mask for AU. descriptor_trusted accepts that mask as
    // granting no change right.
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
    // The cases show the rule: the owner must be SY or BA, and no other account may hold an allow
    // entry with a change right. Deny entries never count against trust. An inherit-only entry for
    // CO is accepted, but one for BU is refused.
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
        // SCOPED_TRACE takes narrow text, so the wide SDDL goes through fs::path to convert it.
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
    // The access list is present but null, which Windows treats as granting every access to
    // everyone. It is expected to be untrusted even with administrators as owner and the own
    // account trusted.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_FALSE(descriptor_trusted(&descriptor, OwnAccount::Trusted));
}

TEST(FolderDescriptor, TheOwnAccountCountsOnlyWhereAsked) {
    // This descriptor has the own account as owner and with full access. It should pass only when
    // the caller says the own account counts.
    const std::wstring own =
        L"O:" + own_sid() + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + own_sid() + L")";
    EXPECT_TRUE(trusted(own.c_str(), OwnAccount::Trusted));
    EXPECT_FALSE(trusted(own.c_str(), OwnAccount::NotTrusted));
}

// What a handle shows, judged; Wine keeps no descriptor of its own, so the cases it cannot make
// (another owner, a list that shuts the administrators out) are judged from descriptors made here.
TEST(FolderDescriptor, WhatAHandleShowsIsJudgedWithoutTheDescriptorCountingAsUntrusted) {
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        PROTECTED_FOLDER_SDDL, SDDL_REVISION_1, &built, nullptr));
    // What `icacls Kavlion /inheritance:r /grant:r USER:(OI)(CI)F` leaves of a user's folder.
    PSECURITY_DESCRIPTOR theirs = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", SDDL_REVISION_1, &theirs,
        nullptr));
    struct Case {
        const char* what;
        DWORD attributes;
        PSECURITY_DESCRIPTOR descriptor;
        FolderTrust trust;
    };
    // A reparse point is reported as Link and a non-directory as NotAFolder. A null descriptor,
    // standing for one that could not be read, is Untrusted.
    const Case cases[] = {
        {"protected", FILE_ATTRIBUTE_DIRECTORY, built, FolderTrust::Trusted},
        // READ_CONTROL refused: the administrators are granted nothing.
        {"descriptor unreadable", FILE_ATTRIBUTE_DIRECTORY, nullptr, FolderTrust::Untrusted},
        {"a user's, shutting others out", FILE_ATTRIBUTE_DIRECTORY, theirs, FolderTrust::Untrusted},
        {"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, built,
         FolderTrust::Link},
        {"file", FILE_ATTRIBUTE_ARCHIVE, built, FolderTrust::NotAFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(folder_trust_of(c.attributes, c.descriptor, OwnAccount::Trusted), c.trust);
    }
    LocalFree(theirs);
    LocalFree(built);
}

TEST(FileDescriptor, ARegularFileWithOneLinkOwnedAndChangeableOnlyByTheSystem) {
    const auto descriptor = [](const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR made = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                         &made, nullptr));
        return made;
    };
    // As a file made in the protected folder inherits it.
    const auto inherited = descriptor(L"O:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;AU)");
    const auto systems = descriptor(L"O:SYD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    const auto theirs = descriptor(L"O:S-1-5-21-1-2-3-1001D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    const auto writable = descriptor(L"O:BAD:(A;ID;FA;;;BA)(A;;0x12019f;;;AU)");
    struct Case {
        const char* what;
        DWORD attributes;
        DWORD links;
        PSECURITY_DESCRIPTOR descriptor;
        FileTrust trust;
    };
    // A link count above 1 is Untrusted even with the inherited descriptor. Directory,
    // reparse-point and device attributes give NotAFile whatever the descriptor says.
    const Case cases[] = {
        {"made in the folder", FILE_ATTRIBUTE_ARCHIVE, 1, inherited, FileTrust::Trusted},
        {"the system's", FILE_ATTRIBUTE_NORMAL, 1, systems, FileTrust::Trusted},
        {"a user's", FILE_ATTRIBUTE_ARCHIVE, 1, theirs, FileTrust::Untrusted},
        {"users may write", FILE_ATTRIBUTE_ARCHIVE, 1, writable, FileTrust::Untrusted},
        {"a second link", FILE_ATTRIBUTE_ARCHIVE, 2, inherited, FileTrust::Untrusted},
        {"descriptor unreadable", FILE_ATTRIBUTE_ARCHIVE, 1, nullptr, FileTrust::Untrusted},
        {"a folder", FILE_ATTRIBUTE_DIRECTORY, 1, inherited, FileTrust::NotAFile},
        {"a link", FILE_ATTRIBUTE_REPARSE_POINT, 1, inherited, FileTrust::NotAFile},
        {"a device", FILE_ATTRIBUTE_DEVICE, 1, inherited, FileTrust::NotAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(file_trust_of(c.attributes, c.links, c.descriptor, OwnAccount::NotTrusted),
                  c.trust);
    }
    for (auto made : {inherited, systems, theirs, writable}) LocalFree(made);
}

#else

TEST(FileMode, ARegularFileWithOneLinkOwnedByRootOrTheOwnAccountAndWritableByNoOneElse) {
    const uid_t own = ::geteuid();
    // This picks a uid that is surely not the test's own account.
    const uid_t other = own == 4242 ? 4243 : 4242;
    struct Case {
        mode_t mode;
        nlink_t links;
        uid_t owner;
        FileTrust trust;
    };
    // Trusted needs all of these: a regular file, exactly one link, owner root or the own account,
    // and no group or other write bit. For example, 0664 and 0646 fail on the write bits alone.
    // Every non-regular type is NotAFile.
    const Case cases[] = {
        {S_IFREG | 0644, 1, 0, FileTrust::Trusted},
        {S_IFREG | 0600, 1, own, FileTrust::Trusted},
        {S_IFREG | 0644, 2, 0, FileTrust::Untrusted},
        {S_IFREG | 0664, 1, 0, FileTrust::Untrusted},
        {S_IFREG | 0646, 1, 0, FileTrust::Untrusted},
        {S_IFREG | 0644, 1, other, FileTrust::Untrusted},
        {S_IFIFO | 0644, 1, 0, FileTrust::NotAFile},
        {S_IFDIR | 0755, 2, 0, FileTrust::NotAFile},
        {S_IFLNK | 0777, 1, 0, FileTrust::NotAFile},
        {S_IFCHR | 0644, 1, 0, FileTrust::NotAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.links << " " << c.owner);
        EXPECT_EQ(file_trust_of(c.mode, c.links, c.owner, OwnAccount::Trusted), c.trust);
    }
}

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
    // The own account counts as trusted only when the test itself runs as root, because then own
    // is 0.
    EXPECT_EQ(mode_trusted(own, S_IFDIR | 0755, OwnAccount::NotTrusted), own == 0);
}

#endif

TEST_F(FolderAccess, AMadeFolderReadsBackProtected) {
    const fs::path made = dir_ / "Kavlion";
    // folder_trust should rate the folder Trusted straight after it is made.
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
    // Even with umask 0, both folders are expected to be exactly 0755 and owned by the effective
    // uid.
    for (const fs::path& folder : {made, dir_ / "unmasked"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
#endif
    // A second call must fail with already-exists rather than accept the folder that is there.
    const auto again = create_protected_folder(made);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_already_exists(again.error())) << again.error();
}

TEST_F(FolderAccess, AFolderEveryoneMayWriteIsUntrusted) {
    const fs::path folder = dir_ / "open";
    fs::create_directory(folder);
    // A plain folder made in the temp folder starts out Trusted. This shows the later Untrusted
    // comes from open_to_everyone alone.
    EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Trusted);
    ASSERT_TRUE(kavlion::test::open_to_everyone(folder));
    EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Untrusted);
}

#ifndef _WIN32
TEST_F(FolderAccess, AnotherUsersFolderIsUntrustedAlsoWhenItShutsEveryoneOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    const fs::path folder = dir_ / "theirs";
    fs::create_directory(folder);
    // The folder is given to uid 4242 so the owner is not root and not the own account.
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    // Mode 0 shuts every account out, yet the folder stays Untrusted because its owner alone
    // decides.
    for (const mode_t mode : {0755, 0}) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        EXPECT_EQ(folder_trust(folder, OwnAccount::Trusted), FolderTrust::Untrusted) << mode;
    }
}
#endif

TEST_F(FolderAccess, LinksAreReportedAndNotFollowed) {
    const fs::path outside = dir_ / "outside";
    fs::create_directory(outside);
    const fs::path link = dir_ / "logs";
    ASSERT_TRUE(kavlion::test::make_link(outside, link));
    // folder_trust reports the link itself rather than judging the folder it points to.
    EXPECT_EQ(folder_trust(link, OwnAccount::Trusted), FolderTrust::Link);
    EXPECT_TRUE(is_link(link));
    EXPECT_EQ(file_trust(link, OwnAccount::Trusted), FileTrust::NotAFile);
    EXPECT_FALSE(is_link(outside));
    // Removing the link must leave the target folder in place.
    kavlion::test::remove_link(link);
    EXPECT_TRUE(fs::exists(outside));

    kavlion::test::write_file(dir_ / "file", "x");
    EXPECT_EQ(folder_trust(dir_ / "file", OwnAccount::Trusted), FolderTrust::NotAFolder);
    // A missing folder is an error with not-found, not a FolderTrust value.
    const auto missing = folder_trust(dir_ / "missing", OwnAccount::Trusted);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(FolderAccess, FilesAreJudgedThroughTheHandleTheyAreReadFrom) {
    const fs::path file = dir_ / "rules.json";
    kavlion::test::write_file(file, "[]");
    // found starts as a value the call must overwrite, so the later checks show the call really
    // set it.
    FileTrust found = FileTrust::NotAFile;
    EXPECT_EQ(read_trusted_file(file, OwnAccount::Trusted, found).value_or("<failed>"), "[]");
    EXPECT_EQ(found, FileTrust::Trusted);
    EXPECT_EQ(file_trust(file, OwnAccount::Trusted), FileTrust::Trusted);

    // A second name reaches the same data: refused, and not read.
    const fs::path other = dir_ / "elsewhere";
    // The hard link raises the file's link count to 2. That alone makes it Untrusted, and
    // read_trusted_file then returns no content.
    fs::create_hard_link(file, other);
    const auto linked = read_trusted_file(file, OwnAccount::Trusted, found);
    ASSERT_FALSE(linked);
    EXPECT_EQ(found, FileTrust::Untrusted);
    EXPECT_EQ(file_trust(file, OwnAccount::Trusted), FileTrust::Untrusted);
    {
        auto appended = AppendFile::open(other);
        ASSERT_TRUE(appended) << appended.error().full();
        // AppendFile judges trust through its own open handle, and sees the same link count
        // through the second name.
        EXPECT_EQ(appended->trust(OwnAccount::Trusted), FileTrust::Untrusted);
    }
    // With the second name gone the count is back to 1, so the same file is Trusted again.
    fs::remove(other);
    auto alone = AppendFile::open(file);
    ASSERT_TRUE(alone) << alone.error().full();
    EXPECT_EQ(alone->trust(OwnAccount::Trusted), FileTrust::Trusted);

    // A folder named like the temporary rules file is NotAFile to both checks.
    const fs::path folder = dir_ / "rules.json.tmp";
    fs::create_directory(folder);
    EXPECT_FALSE(read_trusted_file(folder, OwnAccount::Trusted, found));
    EXPECT_EQ(found, FileTrust::NotAFile);
    EXPECT_EQ(file_trust(folder, OwnAccount::Trusted), FileTrust::NotAFile);

    const auto missing = read_trusted_file(dir_ / "missing", OwnAccount::Trusted, found);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
}

#ifndef _WIN32
TEST_F(FolderAccess, APipeIsRefusedWithoutWaitingForItsOtherEnd) {
    const fs::path pipe = dir_ / "kavlion.log";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    // Each open would wait for a writer or a reader without O_NONBLOCK: a hang fails the test
    // by its time limit.
    FileTrust found = FileTrust::Trusted;
    // Setting found to NotAFile shows the pipe was judged without reading from it.
    EXPECT_FALSE(read_trusted_file(pipe, OwnAccount::Trusted, found));
    EXPECT_EQ(found, FileTrust::NotAFile);
    EXPECT_EQ(file_trust(pipe, OwnAccount::Trusted), FileTrust::NotAFile);
    // With no reader attached, opening the pipe for writing is expected to fail rather than block.
    EXPECT_FALSE(AppendFile::open(pipe));  // no reader
    // A non-blocking reader lets the next AppendFile::open succeed. That shows the handle is still
    // judged NotAFile.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto opened = AppendFile::open(pipe);
    ASSERT_TRUE(opened) << opened.error().full();
    EXPECT_EQ(opened->trust(OwnAccount::Trusted), FileTrust::NotAFile);
    ::close(reader);
}

TEST_F(FolderAccess, FilesMadeForTheServiceAreWritableByTheirOwnerAloneWhateverTheUmask) {
    const mode_t former = ::umask(0);
    // With umask 0, the file made with Links::Refuse and the file from AppendFile::open are
    // expected to come out 0644. The plain OutputFile::create below gets 0666.
    const bool rules = OutputFile::create(dir_ / "rules.json.tmp", Links::Refuse).has_value();
    const bool log = AppendFile::open(dir_ / "kavlion.log").has_value();
    const bool users = OutputFile::create(dir_ / "users.json").has_value();
    ::umask(former);
    // The umask is restored before any assertion, so a failure here cannot leave later tests with
    // mask 0.
    ASSERT_TRUE(rules && log && users);
    for (const char* name : {"rules.json.tmp", "kavlion.log"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
        EXPECT_EQ(file_trust(dir_ / name, OwnAccount::Trusted), FileTrust::Trusted) << name;
    }
    // The user's own files keep what the umask leaves.
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "users.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

TEST_F(FolderAccess, AnotherUsersFileIsUntrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
    const fs::path file = dir_ / "kavlion.log";
    kavlion::test::write_file(file, "theirs\n");
    // The file is given to uid 4242 with mode 0644: no one else can write, but the owner is
    // foreign.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    FileTrust found = FileTrust::Trusted;
    EXPECT_FALSE(read_trusted_file(file, OwnAccount::Trusted, found));
    EXPECT_EQ(found, FileTrust::Untrusted);
    auto opened = AppendFile::open(file);
    // As root the file can still be opened for appending, yet its trust through that handle is
    // Untrusted.
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->trust(OwnAccount::Trusted), FileTrust::Untrusted);
}
#endif

TEST_F(FolderAccess, RenameNoReplaceMovesAFolderWholeAndNeverOntoAnEntry) {
    const fs::path folder = dir_ / "Kavlion";
    fs::create_directories(folder / "rules.json");
    kavlion::test::write_file(folder / "kept", "x");
    const fs::path taken = dir_ / "taken";
    kavlion::test::write_file(taken, "taken");

    // The target name is taken by a file, so the rename must fail with already-exists and leave
    // that file's contents untouched.
    const auto onto = rename_no_replace(folder, taken);
    ASSERT_FALSE(onto);
    EXPECT_TRUE(is_already_exists(onto.error())) << onto.error();
    EXPECT_EQ(kavlion::test::read_file(taken), "taken");

    // The folder moves with everything inside it, its subfolder and file included.
    ASSERT_TRUE(rename_no_replace(folder, dir_ / "aside"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::is_directory(dir_ / "aside" / "rules.json"));
    EXPECT_EQ(kavlion::test::read_file(dir_ / "aside" / "kept"), "x");

#ifndef _WIN32
    // A link is moved itself, what it points to stays. Linux alone: Wine renames what a linked
    // folder points to, whatever the call; Windows renames the link through the handle opened
    // as itself.
    const fs::path link = dir_ / "logs";
    ASSERT_TRUE(kavlion::test::make_link(dir_ / "aside", link));
    // The link is renamed itself, and the folder it points to stays where it was.
    ASSERT_TRUE(rename_no_replace(link, dir_ / "logs.aside"));
    EXPECT_TRUE(is_link(dir_ / "logs.aside"));
    EXPECT_TRUE(fs::exists(dir_ / "aside" / "kept"));
    kavlion::test::remove_link(dir_ / "logs.aside");
#else
    // Held open without sharing its deletion: the rename fails and nothing moves.
    const HANDLE held = CreateFileW((dir_ / "aside").c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto busy = rename_no_replace(dir_ / "aside", dir_ / "again");
    // The handle is closed before the assertions, so a failure here cannot leave the folder held
    // open when the fixture removes it.
    CloseHandle(held);
    ASSERT_FALSE(busy);
    EXPECT_EQ(static_cast<DWORD>(busy.error()), DWORD{ERROR_SHARING_VIOLATION});
    EXPECT_TRUE(fs::exists(dir_ / "aside" / "kept"));
    EXPECT_FALSE(fs::exists(dir_ / "again"));
#endif
}
