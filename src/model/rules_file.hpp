#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_chain.hpp"
#include "model/rule.hpp"
#include "platform/files.hpp"

namespace kavlion::model {

// Reads the folder's rules.json, rules in file order. Where rules.json is missing, a
// whole rules.json.tmp is read instead (a save that failed after moving the old file
// away leaves the list only there); without either, or a missing folder, the list is
// empty. Nothing is created. `links`: whether a link as either file is followed.
core::Result<std::vector<Rule>> load_rules(const std::filesystem::path& dir,
                                           platform::Links links = platform::Links::Follow);

// How a rules file is read: its whole content, or the system's error code (not found where
// the file is missing).
using RulesFileReader =
    std::function<platform::OsResult<std::string>(const std::filesystem::path& path)>;
// load_rules with the files read by `read`.
core::Result<std::vector<Rule>> load_rules(const std::filesystem::path& dir,
                                           const RulesFileReader& read);

// Refuses a list in which a later rule repeats the id of an earlier one.
core::Result<void> check_unique_ids(std::span<const Rule> rules);

// Writes the list to the folder's rules.json, creating the folder. The new text goes
// to rules.json.tmp first and then takes the old file's place, so an interrupted
// save leaves either the old list or the new one. `links`: whether a link as
// rules.json.tmp is written through (rules.json itself is replaced, never written).
core::Result<void> save_rules(const std::filesystem::path& dir, std::span<const Rule> rules,
                              platform::Links links = platform::Links::Follow);
// The same with the calls that put the file in place given (tests).
core::Result<void> save_rules(const std::filesystem::path& dir, std::span<const Rule> rules,
                              const platform::PlacementCalls& calls,
                              platform::Links links = platform::Links::Follow);

// Creates or truncates the file, writes every byte and flushes them to the disk.
core::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                     platform::Links links = platform::Links::Follow);

}  // namespace kavlion::model
