#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error_chain.hpp"
#include "model/rule.hpp"

namespace kavlion::model {

// Reads the folder's rules.json, rules in file order. A missing file, or a missing
// folder, is the empty list; nothing is created.
core::Result<std::vector<Rule>> load_rules(const std::filesystem::path& dir);

// Refuses a list in which a later rule repeats the id of an earlier one.
core::Result<void> check_unique_ids(std::span<const Rule> rules);

// Writes the list to the folder's rules.json, creating the folder. The new text goes
// to rules.json.tmp first and then takes the old file's place, so an interrupted
// save leaves either the old list or the new one.
core::Result<void> save_rules(const std::filesystem::path& dir, std::span<const Rule> rules);

// Creates or truncates the file, writes every byte and flushes them to the disk.
core::Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kavlion::model
