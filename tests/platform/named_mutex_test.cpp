#include "platform/named_mutex.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace kavlion::platform;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Names unique to this process and test, so parallel suites never share one.
std::string unique_name(std::string_view what) {
#ifdef _WIN32
    const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
    const auto pid = static_cast<unsigned long>(getpid());
#endif
    return fmt::format("Global\\Kavlion.Test.{}.{}", what, pid);
}

NamedMutex acquired(std::string_view name) {
    auto outcome = acquire_named_mutex(name);
    EXPECT_TRUE(outcome) << outcome.error().full();
    auto* held = std::get_if<NamedMutexOutcome::Acquired>(&outcome->value);
    EXPECT_NE(held, nullptr) << "already exists: " << name;
    return std::move(held->mutex);
}

bool exists(std::string_view name) {
    auto outcome = acquire_named_mutex(name);
    EXPECT_TRUE(outcome) << outcome.error().full();
    return outcome->already_exists();
}

}  // namespace

TEST(NamedMutex, NameIsTakenExactlyWhileAHandleIsOpen) {
    const auto name = unique_name("Taken");
    {
        NamedMutex held = acquired(name);
        // A second creation sees the name taken, and the handle it obtained is
        // closed again: the first holder alone keeps the name.
        EXPECT_TRUE(exists(name));
        EXPECT_TRUE(exists(name));
        EXPECT_FALSE(exists(unique_name("Other")));
    }
    // Were a duplicate handle still open, the name would stay taken.
    NamedMutex again = acquired(name);
    again.close();
    again.close();  // closing twice is harmless
    EXPECT_FALSE(exists(name));
}

TEST(NamedMutex, MovingKeepsTheHandleAndAssigningReleasesTheOldOne) {
    const auto first = unique_name("MoveFirst");
    const auto second = unique_name("MoveSecond");
    NamedMutex a = acquired(first);
    NamedMutex b(std::move(a));
    a.close();  // moved-from: holds nothing, closes nothing
    EXPECT_TRUE(exists(first));

    b = acquired(second);
    EXPECT_TRUE(exists(second));
    NamedMutex c = acquired(first);  // `first` was released by the assignment
    EXPECT_TRUE(exists(second));
}

TEST(NamedMutex, NameWithNulIsRefused) {
    using namespace std::string_view_literals;
    auto outcome = acquire_named_mutex("Global\\Kavlion\0Test"sv);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full(), "single-instance mutex name contains NUL");
}

TEST(NamedMutex, CreationFailureCarriesTheSystemError) {
#ifdef _WIN32
    // A name that belongs to an object of another kind cannot be opened as a mutex.
    const auto name = unique_name("Event");
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    auto outcome = acquire_named_mutex(name);
    CloseHandle(event);
#else
    // Longer than an abstract socket name can be.
    auto outcome = acquire_named_mutex(std::string(200, 'k'));
#endif
    ASSERT_FALSE(outcome);
    const std::string text = outcome.error().full();
    EXPECT_EQ(outcome.error().short_text(), "failed to create Kavlion single-instance mutex");
    EXPECT_THAT(text, StartsWith("failed to create Kavlion single-instance mutex: "));
    EXPECT_THAT(text, HasSubstr(" (os error "));
    EXPECT_THAT(text, EndsWith(")"));
}

#ifdef _WIN32
// A name held by another user (the service as LocalSystem) cannot be opened by this
// one: CreateMutexW fails with access denied. A holder whose object grants nobody
// any access stands in for that user.
TEST(NamedMutex, NameThatCannotBeOpenedCountsAsTaken) {
    const auto name = unique_name("Denied");
    const std::wstring wide(name.begin(), name.end());
    // Owner: administrators; one entry: everyone is denied everything.
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    alignas(ACL) unsigned char acl_bytes[128];
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                         &everyone));
    ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, GENERIC_ALL, everyone));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE holder = CreateMutexW(&attributes, FALSE, wide.c_str());
    ASSERT_NE(holder, nullptr);
    SetLastError(0);
    const HANDLE probe = CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD probe_error = GetLastError();
    if (probe != nullptr) CloseHandle(probe);
    if (probe != nullptr || probe_error != ERROR_ACCESS_DENIED) {
        CloseHandle(holder);
        FreeSid(everyone);
        GTEST_SKIP() << "this system opens the object anyway (error " << probe_error << ")";
    }

    auto outcome = acquire_named_mutex(name);
    CloseHandle(holder);
    FreeSid(everyone);
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_TRUE(outcome->already_exists());
}
#endif
