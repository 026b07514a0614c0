/*
 * Loads and saves the rule list as rules.json in a given directory. Saving checks ids, writes the
 * whole list to rules.json.tmp with write_file_synced, then puts that file in place through the
 * PlacementCalls. Loading reads rules.json, checks that it is UTF-8, parses it with
 * read_rules_json and refuses duplicate ids. When rules.json is missing, a readable list left in
 * the temporary file by a failed save is used instead.
 */
#include "model/rules_file.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"
#include "log/log.hpp"
#include "model/rule_json.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"

namespace kavlion::model {

namespace fs = std::filesystem;
using core::ErrorChain;

namespace {

constexpr const char* kRulesFile = "rules.json";
constexpr const char* kTempFile = "rules.json.tmp";

std::unexpected<ErrorChain> os_failure(int code) {
    return core::fail(platform::os_error_text(code));
}

// Wraps the lower-level cause in a context line built from the action word `what` and the path.
std::unexpected<ErrorChain> failure_at(ErrorChain cause, std::string_view what,
                                       const fs::path& path) {
    return std::unexpected(std::move(cause).context(
        fmt::format("{}配置文件 {} 失败", what, platform::path_text(path))));
}

// Indented by two spaces, with one object per rule in list order.
std::string rules_text(std::span<const Rule> rules) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Rule& rule : rules) list.push_back(rule_to_json(rule));
    return dump_json(list, 2);
}

// Puts the written temporary file in the place of rules.json.
platform::OsResult<void> put_in_place(const fs::path& path, const fs::path& tmp,
                                      const platform::PlacementCalls& calls) {
    // An existing file goes through replace_file; otherwise the temporary file is renamed onto the
    // path.
    if (platform::file_exists(path)) return calls.replace_file(path, tmp);
    const auto moved = calls.move_file_replace(tmp, path);
    if (moved || !platform::file_exists(path)) return moved;
    // Someone created rules.json meanwhile and it blocks the rename.
    if (auto deleted = platform::delete_file(path); !deleted) return deleted;
    // When the retry also fails, the first rename's error is returned.
    if (calls.move_file_replace(tmp, path)) return {};
    return moved;
}

// The list a failed save left in rules.json.tmp when rules.json is missing; empty
// when that file is missing or not whole (what an interrupted write left).
std::vector<Rule> left_over_rules(const fs::path& dir, const RulesFileReader& read) {
    auto bytes = read(dir / kTempFile);
    // Any failure here, in reading, UTF-8, parsing or ids, yields an empty list rather than an
    // error, so a first start with neither file loads no rules.
    if (!bytes || !core::is_valid_utf8(*bytes)) return {};
    auto rules = read_rules_json(*bytes);
    if (!rules || !check_unique_ids(*rules)) return {};
    return std::move(*rules);
}

}  // namespace

core::Result<std::vector<Rule>> load_rules(const fs::path& dir, platform::Links links) {
    return load_rules(dir,
                      [links](const fs::path& path) { return platform::read_file(path, links); });
}

core::Result<std::vector<Rule>> load_rules(const fs::path& dir, const RulesFileReader& read) {
    const fs::path path = dir / kRulesFile;
    auto bytes = read(path);
    if (!bytes) {
        // Only a not-found error falls back to the temporary file; any other read error is
        // reported with its path.
        if (platform::is_not_found(bytes.error())) return left_over_rules(dir, read);
        return failure_at(ErrorChain(platform::os_error_text(bytes.error())), "读取", path);
    }
    if (!core::is_valid_utf8(*bytes)) {
        return failure_at(ErrorChain("stream did not contain valid UTF-8"), "读取", path);
    }
    auto rules = read_rules_json(*bytes);
    if (!rules) return failure_at(ErrorChain(std::move(rules.error())), "解析", path);
    if (auto unique = check_unique_ids(*rules); !unique) {
        return failure_at(std::move(unique.error()), "校验", path);
    }
    return std::move(*rules);
}

core::Result<void> check_unique_ids(std::span<const Rule> rules) {
    std::unordered_set<RuleId> seen;
    seen.reserve(rules.size());
    for (const Rule& rule : rules) {
        // The rule reported is the second one holding a repeated id, named together with its id
        // text.
        if (!seen.insert(rule.id).second) {
            return core::fail(fmt::format("规则 ID 重复: {} ({})", rule.name, rule.id.to_string()));
        }
    }
    return {};
}

core::Result<void> save_rules(const fs::path& dir, std::span<const Rule> rules,
                              platform::Links links) {
    return save_rules(dir, rules, platform::PlacementCalls{}, links);
}

core::Result<void> save_rules(const fs::path& dir, std::span<const Rule> rules,
                              const platform::PlacementCalls& calls, platform::Links links) {
    // A duplicate id refuses the save before the directory is created or anything is written.
    if (auto unique = check_unique_ids(rules); !unique) return unique;
    if (auto made = platform::create_directory_all(dir); !made) return os_failure(made.error());

    const fs::path path = dir / kRulesFile;
    const fs::path tmp = dir / kTempFile;
    const std::string bytes = rules_text(rules);
    // Sampled before writing, so it tells whether a list was on disk when this save began.
    const bool existed = platform::file_exists(path);

    if (auto written = write_file_synced(tmp, bytes, links); !written) return written;
    auto placed = put_in_place(path, tmp, calls);
    if (placed) return {};
    const ErrorChain error(platform::os_error_text(placed.error()));

    // The temporary file is deleted only while rules.json stands: ReplaceFileW can
    // fail after it has moved the old file away, and then the temporary file holds
    // the only copy of the list. It is moved into place, or kept for the next load.
    if (existed) {
        if (platform::file_exists(path)) {
            (void)platform::delete_file(tmp);
        } else if (calls.move_file_replace(tmp, path)) {
            return {};
        }
        return std::unexpected(error);
    }
    // Reached only when no rules.json stood at the start: the list is written straight to its
    // path, and the temporary file is removed only when that write succeeds.
    log::warn("kavlion::model", "创建配置文件失败，回退为直接写入: {}", error.short_text());
    auto direct = write_file_synced(path, bytes, links);
    if (direct) (void)platform::delete_file(tmp);
    return direct;
}

core::Result<void> write_file_synced(const fs::path& path, std::string_view bytes,
                                     platform::Links links) {
    auto file = platform::OutputFile::create(path, links);
    if (!file) return os_failure(file.error());
    // write may take only part of the buffer, so the loop advances past what was written; a zero
    // count is refused because the loop would otherwise never end.
    while (!bytes.empty()) {
        const auto written = file->write(bytes);
        if (!written) return os_failure(written.error());
        if (*written == 0) return core::fail("failed to write whole buffer");
        bytes.remove_prefix(*written);
    }
    // Flushing is the last step, and its failure fails the whole write even though every byte was
    // handed over.
    if (auto flushed = file->flush(); !flushed) return os_failure(flushed.error());
    return {};
}

}  // namespace kavlion::model
