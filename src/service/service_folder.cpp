#include "service/service_folder.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folder_access.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"

namespace kavlion::service {

namespace fs = std::filesystem;
using platform::FolderTrust;

namespace {

std::unexpected<core::ErrorChain> failure(int code, std::string context) {
    return std::unexpected(core::ErrorChain(platform::os_error_text(code)).context(context));
}

std::string text(const fs::path& path) {
    return platform::path_text(path);
}

// The service trusts its own account (LocalSystem, root) beside the system's; an administrator
// setting the folder up does not, so that what it accepts the service accepts too.
platform::OwnAccount own_account(FolderCheck check) {
    return check == FolderCheck::Refuse ? platform::OwnAccount::Trusted
                                        : platform::OwnAccount::NotTrusted;
}

// What a look at one folder ended in.
enum class Outcome { Fine, Reset };

// Creates the missing folder; another's creation in the meantime is looked at as it stands.
core::Result<bool> create(const fs::path& dir, FolderCheck check) {
    auto made = platform::create_protected_folder(dir);
    if (made) return true;
    if (platform::is_already_exists(made.error())) return false;
    if (check == FolderCheck::Refuse) return true;
    return failure(made.error(), fmt::format("创建文件夹 {} 失败", text(dir)));
}

core::Result<Outcome> prepare_one(const fs::path& dir, FolderCheck check) {
    auto trust = platform::folder_trust(dir, own_account(check));
    if (!trust && platform::is_not_found(trust.error())) {
        auto created = create(dir, check);
        if (!created) return std::unexpected(std::move(created.error()));
        if (*created) return Outcome::Fine;
        trust = platform::folder_trust(dir, own_account(check));
    }
    if (!trust) return failure(trust.error(), fmt::format("检查文件夹 {} 的权限失败", text(dir)));
    switch (*trust) {
        case FolderTrust::Trusted:
        case FolderTrust::NotAFolder:
            return Outcome::Fine;
        case FolderTrust::Link:
            return core::fail(fmt::format("{} 是符号链接或重解析点，拒绝跟随", text(dir)));
        case FolderTrust::Untrusted:
            break;
    }
    if (check == FolderCheck::Refuse) {
        return core::fail(fmt::format(
            "文件夹 {} 的所有者或权限允许管理员和系统以外的用户修改，拒绝使用", text(dir)));
    }
    if (auto reset = platform::protect_folder(dir); !reset) {
        return failure(reset.error(), fmt::format("重设文件夹 {} 的所有者和权限失败", text(dir)));
    }
    return Outcome::Reset;
}

}  // namespace

core::Result<void> prepare_service_folder(const fs::path& folder, FolderCheck check) {
    if (!folder.parent_path().empty()) {
        if (auto parents = platform::create_directory_all(folder.parent_path());
            !parents && check == FolderCheck::Repair) {
            return failure(parents.error(),
                           fmt::format("创建文件夹 {} 失败", text(folder.parent_path())));
        }
    }
    auto service = prepare_one(folder, check);
    if (!service) return std::unexpected(std::move(service.error()));
    if (*service == Outcome::Reset) {
        (void)platform::delete_unfollowed(folder / "rules.json");
        (void)platform::delete_unfollowed(folder / "rules.json.tmp");
    }
    auto logs = prepare_one(folder / "logs", check);
    if (!logs) return std::unexpected(std::move(logs.error()));
    return {};
}

}  // namespace kavlion::service
