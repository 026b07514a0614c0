#include "platform/install_path.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

namespace kavlion::platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::optional<uid_t> uid_from_text(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text(value);
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return uid;
}

// The groups whose members the distributions' sudo and polkit rules let act as root.
bool is_administrator_group(std::string_view name) {
    return name == "sudo" || name == "wheel" || name == "admin";
}

// Calls a reentrant lookup of the user or group database with a buffer that grows until the
// entry fits; the entry found, or null.
template <typename Entry, typename Key, typename Lookup>
Entry* look_up(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
    buffer.resize(1024);
    Entry* found = nullptr;
    while (lookup(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found;
}

std::vector<std::string> group_names_of(uid_t uid) {
    struct passwd user {};
    std::vector<char> user_buffer;
    if (look_up(::getpwuid_r, uid, user, user_buffer) == nullptr) return {};
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // Too small a list gives -1 and the count the whole list needs.
    while (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    std::vector<std::string> names;
    std::vector<char> group_buffer;
    for (const gid_t gid : groups) {
        struct group entry {};
        if (look_up(::getgrgid_r, gid, entry, group_buffer) != nullptr) {
            names.emplace_back(entry.gr_name);
        }
    }
    return names;
}

bool has_access_list(const fs::path& path) {
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// The words of a path in order, the root left out: an absolute path restarts at the root.
void push_words_front(std::deque<std::string>& words, const fs::path& path) {
    std::deque<std::string> front;
    for (const auto& word : path.relative_path()) front.push_back(word.string());
    words.insert(words.begin(), front.begin(), front.end());
}

FileOwnership ownership_of(const fs::path& path, const struct stat& info) {
    return FileOwnership{
        .owner = info.st_uid,
        .group = info.st_gid,
        .mode = info.st_mode,
        .access_list = has_access_list(path),
    };
}

// How far a folder on the way may be changed by others.
enum class Way {
    Closed,
    // Others may add entries but, the folder being sticky, neither rename nor delete one they
    // do not own (the system's temporary folder): safe to pass through to an entry of a trusted
    // owner, not to hold the program, beside which others could put files.
    Sticky,
    Open,
};

Way way_of(const fs::path& path, const struct stat& info, std::span<const uid_t> trusted) {
    auto ownership = ownership_of(path, info);
    if (!ownership_lets_others_change(ownership, trusted)) return Way::Closed;
    if (!S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0) return Way::Open;
    ownership.mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    ownership.access_list = false;
    return ownership_lets_others_change(ownership, trusted) ? Way::Open : Way::Sticky;
}

bool trusted_owner(const struct stat& info, std::span<const uid_t> trusted) {
    return std::find(trusted.begin(), trusted.end(), info.st_uid) != trusted.end();
}

}  // namespace

bool ownership_lets_others_change(const FileOwnership& file, std::span<const uid_t> trusted) {
    if (std::find(trusted.begin(), trusted.end(), file.owner) == trusted.end()) return true;
    if ((file.mode & S_IWOTH) != 0) return true;
    return (file.mode & S_IWGRP) != 0 && (file.group != 0 || file.access_list);
}

std::vector<uid_t> trusted_accounts(uid_t self, std::span<const char* const> requesters,
                                    const GroupNames& groups_of) {
    std::vector<uid_t> accounts{0};
    // Only a process that runs as root was elevated; elsewhere the variables mean nothing.
    if (self != 0) {
        accounts.push_back(self);
        return accounts;
    }
    for (const char* value : requesters) {
        const auto uid = uid_from_text(value);
        if (!uid || std::find(accounts.begin(), accounts.end(), *uid) != accounts.end()) continue;
        // The approval is an administrator's and says nothing of whoever asked for it: only a
        // user who could have approved it alike is trusted.
        const auto groups = groups_of(*uid);
        if (std::any_of(groups.begin(), groups.end(), is_administrator_group)) {
            accounts.push_back(*uid);
        }
    }
    return accounts;
}

std::vector<uid_t> installing_accounts() {
    const std::array<const char*, 2> requesters{std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID")};
    return trusted_accounts(::geteuid(), requesters, group_names_of);
}

// Looks the path up word by word as the kernel does, so that every folder a lookup passes
// through is checked, those that a link leads through included; a link itself is as safe as the
// folder holding it, which is checked before it is read.
std::optional<ProgramPathFault> program_path_fault(const fs::path& program) {
    const auto trusted = installing_accounts();
    std::error_code ec;
    const fs::path absolute = fs::absolute(program, ec);
    if (ec) return ProgramPathFault{program, ec.value()};

    fs::path here = "/";
    struct stat info {};
    // What others may do in `here`, the folder the walk stands in.
    const auto enter = [&](const fs::path& folder) -> std::optional<ProgramPathFault> {
        if (::lstat(folder.c_str(), &info) != 0) return ProgramPathFault{folder, errno};
        return std::nullopt;
    };
    if (auto fault = enter(here)) return fault;
    Way way = way_of(here, info, trusted);
    if (way == Way::Open) return ProgramPathFault{here, 0};

    std::deque<std::string> words;
    push_words_front(words, absolute);
    int links = 0;
    while (!words.empty()) {
        const std::string word = std::move(words.front());
        words.pop_front();
        if (word.empty() || word == ".") continue;
        if (word == "..") {
            // `here` is always a real folder, so its parent is the one the kernel goes to.
            here = here.parent_path();
            if (auto fault = enter(here)) return fault;
            way = way_of(here, info, trusted);
            if (way == Way::Open) return ProgramPathFault{here, 0};
            continue;
        }
        const fs::path next = here / word;
        if (::lstat(next.c_str(), &info) != 0) return ProgramPathFault{next, errno};
        // In a sticky folder others may replace only what they own.
        if (way == Way::Sticky && !trusted_owner(info, trusted)) return ProgramPathFault{here, 0};
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks) return ProgramPathFault{next, ELOOP};
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return ProgramPathFault{next, ec.value()};
            if (target.is_absolute()) {
                here = "/";
                if (auto fault = enter(here)) return fault;
                way = way_of(here, info, trusted);
                if (way == Way::Open) return ProgramPathFault{here, 0};
            }
            push_words_front(words, target);
            continue;
        }
        if (!words.empty() && !S_ISDIR(info.st_mode)) return ProgramPathFault{next, ENOTDIR};
        if (words.empty()) {
            // The program itself: its own folder must be closed to others.
            if (way != Way::Closed) return ProgramPathFault{here, 0};
            if (ownership_lets_others_change(ownership_of(next, info), trusted))
                return ProgramPathFault{next, 0};
            return std::nullopt;
        }
        way = way_of(next, info, trusted);
        if (way == Way::Open) return ProgramPathFault{next, 0};
        here = next;
    }
    return std::nullopt;
}

}  // namespace kavlion::platform
