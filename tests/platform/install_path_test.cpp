#include "platform/install_path.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "../support/program_folder.hpp"
#include "../support/temp_folder.hpp"
#include "../support/unsafe_folders.hpp"

#ifdef _WIN32
#include <sddl.h>
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>
#endif

namespace fs = std::filesystem;
using namespace kavlion::platform;

namespace {

std::string describe(const std::optional<ProgramPathFault>& fault) {
    if (!fault) return "no fault";
    return fault->path.string() + " error " + std::to_string(fault->error);
}

class InstallPath : public ::testing::Test {
  protected:
    // A folder in the build tree, which only its owner may change, with the program in it.
    InstallPath() { kavlion::test::write_file(program(), "program"); }
    fs::path program() const { return safe_.path() / "kavlion"; }

    kavlion::test::ProgramFolder safe_{"install-path"};
};

}  // namespace

TEST_F(InstallPath, AProgramOnlyItsOwnerMayChangeIsAccepted) {
    EXPECT_EQ(program_path_fault(program()), std::nullopt)
        << describe(program_path_fault(program()));
}

TEST_F(InstallPath, AFolderEveryoneMayChangeIsNamed) {
    const fs::path open = safe_.path() / "everyone";
    fs::create_directory(open);
    kavlion::test::write_file(open / "kavlion", "program");
    ASSERT_TRUE(kavlion::test::open_to_everyone(open));
    const auto fault = program_path_fault(open / "kavlion");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->path, open);
    EXPECT_EQ(fault->error, 0);
}

TEST_F(InstallPath, AMissingProgramIsTheSystemsError) {
    const auto fault = program_path_fault(safe_.path() / "missing");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->path, safe_.path() / "missing");
    EXPECT_NE(fault->error, 0);
}

#ifdef _WIN32

namespace {

// A descriptor from its text, judged for one part of the way, with an installing account.
bool others_may_change(const wchar_t* sddl, PathPart part, PartForm form = PartForm::Plain) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                     &descriptor, nullptr))
        << GetLastError();
    PSID installer = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &installer));
    const bool result = descriptor_lets_others_change(descriptor, part, form, installer);
    LocalFree(installer);
    LocalFree(descriptor);
    return result;
}

}  // namespace

// Wine keeps no access lists of its own (it makes them up from the Linux mode), so the
// decision is shown against descriptors written here, shaped as Windows's own folders are.
TEST(InstallPathDescriptor, OnlyTheSystemsAccountsAndTheInstallerMayChangeTheWay) {
    constexpr auto P = PathPart::Program;
    constexpr auto F = PathPart::ProgramFolder;
    constexpr auto A = PathPart::Above;
    // TrustedInstaller, and a user who is neither an administrator nor the installer.
#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define USER L"S-1-5-21-1-2-3-1002"
    struct Case {
        const wchar_t* what;
        const wchar_t* sddl;
        PathPart part;
        bool others;
    };
    const Case cases[] = {
        // The system drive's root: users may add folders to it, and what they make inside is
        // theirs (inherit-only entries), which changes nothing on the way below.
        {L"system drive root",
         L"O:" TI L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)"
         L"(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
         A, false},
        {L"system drive root holding the program", L"O:" TI L"D:PAI(A;OICI;FA;;;BA)(A;;0x4;;;AU)",
         F, true},
        {L"Program Files",
         L"O:" TI L"D:PAI(A;;FA;;"
         L";" TI L")(A;CIIO;GA;;"
         L";" TI L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)"
         L"(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
         L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;S-1-15-2-1)(A;OICIIO;GXGR;;;S-1-15-2-1)",
         F, false},
        {L"the program, inherited from Program Files",
         L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;S-1-15-2-1)", P,
         false},
        {L"owned by the installer", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)", P,
         false},
        {L"owner rights and a denial", L"O:SYD:P(A;;FA;;;S-1-3-4)(D;;FA;;;WD)(A;;FR;;;WD)", P,
         false},
        {L"owned by a user", L"O:" USER L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", P, true},
        {L"no owner", L"D:P(A;;FA;;;SY)", P, true},
        {L"no list", L"O:BA", A, true},
        {L"an empty list", L"O:BAD:P", A, false},
        {L"Everyone full control", L"O:BAD:P(A;OICI;FA;;;WD)", A, true},
        {L"users may write the program", L"O:BAD:P(A;;0x2;;;BU)", P, true},
        {L"users may append to the program", L"O:BAD:P(A;;0x4;;;BU)", P, true},
        {L"users may write through the generic right", L"O:BAD:P(A;;GW;;;BU)", P, true},
        {L"users may add a file beside the program", L"O:BAD:P(A;;0x2;;;BU)", F, true},
        {L"users may add a file above", L"O:BAD:P(A;;0x2;;;BU)", A, false},
        {L"users may add entries above through the generic right", L"O:BAD:P(A;;GW;;;BU)", A,
         false},
        {L"users may delete what a folder above holds", L"O:BAD:P(A;;0x40;;;BU)", A, true},
        {L"users may delete a folder above", L"O:BAD:P(A;;SD;;;BU)", A, true},
        {L"users may change the list", L"O:BAD:P(A;;WD;;;AU)", A, true},
        {L"users may take ownership", L"O:BAD:P(A;;WO;;;AU)", P, true},
        {L"users have everything", L"O:BAD:P(A;;GA;;;BU)", A, true},
        {L"users may only read and run", L"O:BAD:P(A;;0x1200a9;;;BU)(A;;FA;;;SY)", P, false},
    };
#undef TI
#undef USER
    for (const auto& c : cases) {
        EXPECT_EQ(others_may_change(c.sddl, c.part), c.others) << fs::path(c.what).string();
    }
}

// Whoever may write a link's or junction's data or attributes may point it at a program of
// their own, wherever it stands on the way; a plain folder above is not changed by those rights.
TEST(InstallPathDescriptor, AReparsePointOnTheWayCountsWhoMayPointItElsewhere) {
    constexpr auto P = PathPart::Program;
    constexpr auto F = PathPart::ProgramFolder;
    constexpr auto A = PathPart::Above;
    struct Case {
        const wchar_t* what;
        const wchar_t* sddl;
        PathPart part;
        bool plain;  // whether others may change it as a plain file or folder
        bool link;   // and as a reparse point
    };
    const Case cases[] = {
        // An administrator's folder under C:\ProgramData, where users' rights to write data,
        // extended attributes and attributes are inherited by every folder made inside.
        {L"under ProgramData",
         L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
         L"(A;CIID;0x116;;;BU)",
         A, false, true},
        {L"users may write data", L"O:BAD:P(A;;0x2;;;BU)", A, false, true},
        {L"users may write attributes", L"O:BAD:P(A;;0x100;;;BU)", A, false, true},
        {L"users may write through the generic right", L"O:BAD:P(A;;GW;;;BU)", A, false, true},
        {L"users may write extended attributes", L"O:BAD:P(A;;0x10;;;BU)", A, false, false},
        {L"users may only read and run", L"O:BAD:P(A;;0x1200a9;;;BU)", A, false, false},
        {L"the installer may write attributes", L"O:BAD:P(A;;0x100;;;S-1-5-21-1-2-3-1001)", A,
         false, false},
        {L"the program's folder, attributes", L"O:BAD:P(A;;0x100;;;BU)", F, false, true},
        {L"the program, attributes", L"O:BAD:P(A;;0x100;;;BU)", P, false, true},
        {L"users may delete it, either way", L"O:BAD:P(A;;SD;;;BU)", A, true, true},
    };
    for (const auto& c : cases) {
        const auto what = fs::path(c.what).string();
        EXPECT_EQ(others_may_change(c.sddl, c.part), c.plain) << what;
        EXPECT_EQ(others_may_change(c.sddl, c.part, PartForm::ReparsePoint), c.link) << what;
    }
}

#else

TEST(InstallPathOwnership, OnlyTrustedOwnersAndNoWriteForOthers) {
    const std::vector<uid_t> trusted{0, 1000};
    struct Case {
        const char* what;
        FileOwnership file;
        bool others;
    };
    const Case cases[] = {
        {"root's folder", {0, 0, S_IFDIR | 0755, false}, false},
        {"the installer's program", {1000, 1000, S_IFREG | 0755, false}, false},
        {"another user's program", {1001, 0, S_IFREG | 0755, false}, true},
        {"another user's program nobody may write", {1001, 0, S_IFREG | 0555, false}, true},
        {"write for others", {0, 0, S_IFREG | 0757, false}, true},
        {"a sticky folder others may write", {0, 0, S_IFDIR | 01777, false}, true},
        {"write for root's group", {0, 0, S_IFDIR | 0775, false}, false},
        {"write for another group", {0, 100, S_IFDIR | 0775, false}, true},
        {"write for root's group with an access list", {0, 0, S_IFDIR | 0775, true}, true},
        {"an access list without write", {0, 0, S_IFDIR | 0755, true}, false},
        {"setuid, nobody else writes", {0, 0, S_IFREG | 04755, false}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownership_lets_others_change(c.file, trusted), c.others) << c.what;
    }
}

namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// Anyone may ask for the elevation that an administrator approves, so the user who asked counts
// only as an administrator of the machine: a member, first or further, of sudo, wheel or admin.
TEST(InstallPathAccounts, TheUserTheElevationCameFromCountsOnlyAsAnAdministrator) {
    using Groups = std::vector<std::string>;
    const std::map<uid_t, Groups> database{
        {1000, {"ann", "sudo"}},
        {1001, {"wheel", "users"}},
        {1002, {"bob", "admin"}},
        // Near the administrators' names, but none of them: Debian's adm reads the logs.
        {4321, {"eve", "users", "adm", "sudoers", "Sudo"}},
    };
    const GroupNames groups_of = [&](uid_t uid) {
        const auto found = database.find(uid);
        return found == database.end() ? Groups{} : found->second;
    };
    struct Case {
        const char* what;
        uid_t self;
        const char* pkexec;
        const char* sudo;
        std::vector<uid_t> trusted;
    };
    const Case cases[] = {
        {"pkexec from a member of sudo", 0, "1000", nullptr, {0, 1000}},
        {"sudo from a member of wheel", 0, nullptr, "1001", {0, 1001}},
        {"a member of admin", 0, "1002", nullptr, {0, 1002}},
        {"a user who is no administrator", 0, "4321", "4321", {0}},
        {"a user the database does not know", 0, nullptr, "4999", {0}},
        {"only the administrator of the two", 0, "4321", "1000", {0, 1000}},
        {"the same administrator twice", 0, "1000", "1000", {0, 1000}},
        {"no whole number", 0, "1000x", " 1000", {0}},
        {"empty or negative", 0, "", "-1", {0}},
        {"not elevated", 0, nullptr, nullptr, {0}},
        {"a process that is not root ignores both", 1000, "1002", "1001", {0, 1000}},
    };
    for (const auto& c : cases) {
        const std::array<const char*, 2> requesters{c.pkexec, c.sudo};
        EXPECT_EQ(trusted_accounts(c.self, requesters, groups_of), c.trusted) << c.what;
    }
}

TEST_F(InstallPath, AProgramOfTheUserTheElevationCameFromIsRefusedUnlessAnAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    if (::getpwuid(4321) != nullptr) GTEST_SKIP() << "uid 4321 is a user of this machine";
    ScopedVariable sudo("SUDO_UID", "");
    ScopedVariable pkexec("PKEXEC_UID", "");
    ASSERT_EQ(::chown(program().c_str(), 4321, 4321), 0) << errno;
    for (const char* name : {"", "PKEXEC_UID", "SUDO_UID"}) {
        std::optional<ScopedVariable> elevated;
        if (*name != '\0') elevated.emplace(name, "4321");
        const auto fault = program_path_fault(program());
        ASSERT_TRUE(fault) << name;
        EXPECT_EQ(fault->path, program()) << name;
        EXPECT_EQ(fault->error, 0) << name;
    }
}

// Every folder that a lookup passes through counts, those a link leads through included, and
// never the link's own mode (always 0777). A sticky folder that everyone may write (the system's
// temporary folder) may be passed through to what a trusted account owns, but may not hold the
// program.
TEST_F(InstallPath, LinksAreFollowedAndEveryFolderOnTheirWayChecked) {
    const fs::path open = safe_.path() / "open";
    const fs::path inner = safe_.path() / "inner";
    const fs::path sticky = safe_.path() / "sticky";
    fs::create_directory(open);
    fs::create_directories(inner / "deeper");
    fs::create_directories(sticky / "closed");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    kavlion::test::write_file(sticky / "closed" / "kavlion", "program");
    kavlion::test::write_file(sticky / "kavlion", "program");
    fs::create_symlink(program(), sticky / "to-safe");
    fs::create_symlink(program(), sticky / "foreign-link");
    fs::create_directory(sticky / "foreign");
    kavlion::test::write_file(sticky / "foreign" / "kavlion", "program");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown((sticky / "foreign-link").c_str(), 4321, 4321), 0) << errno;
        ASSERT_EQ(::chown((sticky / "foreign").c_str(), 4321, 4321), 0) << errno;
    }
    kavlion::test::write_file(open / "kavlion", "program");
    fs::create_symlink("../kavlion", inner / "up");
    fs::create_symlink("../open/kavlion", inner / "into-open");
    fs::create_symlink(program(), open / "to-safe");
    // Through the open folder and back out of it, as the kernel walks "..".
    fs::create_symlink("../open/../kavlion", inner / "through-open");
    fs::create_symlink("deeper/../../kavlion", inner / "down-and-up");
    fs::create_symlink("loop", inner / "loop");

    struct Case {
        const char* what;
        fs::path program;
        std::optional<fs::path> fault;  // nullopt: accepted
        int error;
    };
    const Case cases[] = {
        {"a relative link within safe folders", inner / "up", std::nullopt, 0},
        {"down and back up", inner / "down-and-up", std::nullopt, 0},
        {"a link to a program in an open folder", inner / "into-open", open, 0},
        {"a link in an open folder", open / "to-safe", open, 0},
        {"a link whose way passes the open folder", inner / "through-open", open, 0},
        {"a link to itself", inner / "loop", inner / "loop", ELOOP},
        {"a file taken for a folder", program() / "x", program(), ENOTDIR},
        {"a closed folder in a sticky one", sticky / "closed" / "kavlion", std::nullopt, 0},
        {"a program held by a sticky folder", sticky / "kavlion", sticky, 0},
        {"a trusted link in a sticky folder", sticky / "to-safe", std::nullopt, 0},
        {"through a sticky folder and back", sticky / ".." / "kavlion", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto fault = program_path_fault(c.program);
        if (!c.fault) {
            EXPECT_EQ(fault, std::nullopt) << c.what << ": " << describe(fault);
            continue;
        }
        ASSERT_TRUE(fault) << c.what;
        EXPECT_EQ(fault->path, *c.fault) << c.what;
        EXPECT_EQ(fault->error, c.error) << c.what;
    }
    if (!root) return;
    // What another user owns in a sticky folder is theirs to replace.
    for (const auto& program : {sticky / "foreign-link", sticky / "foreign" / "kavlion"}) {
        const auto fault = program_path_fault(program);
        ASSERT_TRUE(fault) << program;
        EXPECT_EQ(fault->path, sticky) << program;
    }
}

#endif
