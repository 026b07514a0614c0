#include "service/service_folder.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <string>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"
#include "platform/random.hpp"

namespace kavlion::service {

namespace fs = std::filesystem;
using platform::FileTrust;
using platform::FolderTrust;
using platform::OwnAccount;

namespace {

// How often a folder is made anew when someone else puts an entry in its place first.
constexpr int kMakeAttempts = 3;
// Names tried for one entry moved aside. Nobody can know a name in advance, so a taken one
// is chance alone, and another is tried.
constexpr int kAsideNames = 3;
// Random bytes in a name moved aside: 16 hexadecimal digits.
constexpr std::size_t kAsideRandomBytes = 8;

std::unexpected<core::ErrorChain> failure(int code, std::string context) {
    return std::unexpected(core::ErrorChain(platform::os_error_text(code)).context(context));
}

std::string text(const fs::path& path) {
    return platform::path_text(path);
}

// "{name}.untrusted-{UTC time}-{random hex}": the time for people to read, and a part from the
// system's random source that nobody can guess, so that nobody can take the name first with
// an entry of theirs and so hold up the move.
core::Result<fs::path> aside_name(const fs::path& path) {
    std::array<std::byte, kAsideRandomBytes> random{};
    if (auto filled = platform::fill_secure_random(random); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    std::string hex;
    for (const std::byte b : random) hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    // Appended piece by piece: "." + text builds a temporary that GCC 12 at -O3 takes for an
    // overlapping copy (-Wrestrict).
    fs::path aside = path;
    aside += ".untrusted-";
    aside += fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
    aside += "-";
    aside += hex;
    return aside;
}

// A rename in the same folder, of whatever the entry is: nothing in it is opened or followed.
core::Result<void> move_aside(const fs::path& path, const MovedAside& moved) {
    fs::path aside;
    int code = 0;
    for (int n = 0; n < kAsideNames; ++n) {
        auto name = aside_name(path);
        if (!name) {
            return std::unexpected(
                std::move(name.error()).context(fmt::format("把 {} 移开失败", text(path))));
        }
        aside = std::move(*name);
        auto renamed = platform::rename_no_replace(path, aside);
        if (renamed) {
            if (moved) moved(path, aside);
            return {};
        }
        code = renamed.error();
        if (!platform::is_already_exists(code)) break;
    }
    return failure(code, fmt::format("把 {} 移到 {} 失败", text(path), text(aside)));
}

// Keeps a folder the service will trust, or makes one: true when it is new, so empty.
core::Result<bool> keep_or_make(const fs::path& dir, OwnAccount own, const MovedAside& moved) {
    int code = 0;
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        const auto trust = platform::folder_trust(dir, own);
        if (trust && *trust == FolderTrust::Trusted) return false;
        if (!trust && !platform::is_not_found(trust.error())) {
            return failure(trust.error(), fmt::format("检查文件夹 {} 的权限失败", text(dir)));
        }
        if (trust) {
            if (auto aside = move_aside(dir, moved); !aside) {
                return std::unexpected(std::move(aside.error()));
            }
        }
        const auto made = platform::create_protected_folder(dir);
        if (made) return true;
        code = made.error();
        // Anything else made in its place meanwhile is looked at afresh.
        if (!platform::is_already_exists(code)) break;
    }
    return failure(code, fmt::format("创建文件夹 {} 失败", text(dir)));
}

// A file of a kept folder that the service would refuse is moved aside.
core::Result<void> keep_or_move(const fs::path& path, OwnAccount own, const MovedAside& moved) {
    const auto trust = platform::file_trust(path, own);
    if (!trust) {
        if (platform::is_not_found(trust.error())) return {};
        return failure(trust.error(), fmt::format("检查文件 {} 的权限失败", text(path)));
    }
    if (*trust == FileTrust::Trusted) return {};
    return move_aside(path, moved);
}

// The service's look at one folder.
core::Result<void> check_one(const fs::path& dir) {
    auto trust = platform::folder_trust(dir, OwnAccount::Trusted);
    if (!trust && platform::is_not_found(trust.error())) {
        const auto made = platform::create_protected_folder(dir);
        // One that cannot be made is left to the steps that use it.
        if (made || !platform::is_already_exists(made.error())) return {};
        trust = platform::folder_trust(dir, OwnAccount::Trusted);
    }
    if (!trust) return failure(trust.error(), fmt::format("检查文件夹 {} 的权限失败", text(dir)));
    switch (*trust) {
        case FolderTrust::Trusted:
            return {};
        // The service would run with no rules and write its lines nowhere anyone looks: a
        // start that cannot work is refused, where a person sees why.
        case FolderTrust::NotAFolder:
            return core::fail(fmt::format("{} 不是文件夹，拒绝使用", text(dir)));
        case FolderTrust::Link:
            return core::fail(fmt::format("{} 是符号链接或重解析点，拒绝跟随", text(dir)));
        case FolderTrust::Untrusted:
            break;
    }
    return core::fail(
        fmt::format("文件夹 {} 的所有者或权限允许管理员和系统以外的用户修改，拒绝使用", text(dir)));
}

}  // namespace

core::Result<void> repair_service_folder(const fs::path& folder, OwnAccount own,
                                         const MovedAside& moved) {
    if (!folder.parent_path().empty()) {
        if (auto parents = platform::create_directory_all(folder.parent_path()); !parents) {
            return failure(parents.error(),
                           fmt::format("创建文件夹 {} 失败", text(folder.parent_path())));
        }
    }
    const auto service = keep_or_make(folder, own, moved);
    if (!service) return std::unexpected(service.error());
    const auto logs = keep_or_make(folder / "logs", own, moved);
    if (!logs) return std::unexpected(logs.error());
    if (!*service) {
        for (const char* name : {"rules.json", "rules.json.tmp"}) {
            if (auto kept = keep_or_move(folder / name, own, moved); !kept) return kept;
        }
    }
    if (!*logs) return keep_or_move(folder / "logs" / "kavlion.log", own, moved);
    return {};
}

core::Result<void> check_service_folder(const fs::path& folder) {
    if (!folder.parent_path().empty()) (void)platform::create_directory_all(folder.parent_path());
    if (auto service = check_one(folder); !service) return service;
    return check_one(folder / "logs");
}

core::ErrorChain file_refusal(const fs::path& path, FileTrust found) {
    if (found == FileTrust::NotAFile) {
        return core::ErrorChain(fmt::format("{} 不是普通文件，拒绝使用", text(path)));
    }
    return core::ErrorChain(fmt::format(
        "文件 {} 的所有者、权限或链接数允许管理员和系统以外的用户修改，拒绝使用", text(path)));
}

}  // namespace kavlion::service
