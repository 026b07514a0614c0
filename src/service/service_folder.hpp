#pragma once

#include <filesystem>

#include "core/error_chain.hpp"

namespace kavlion::service {

// Who looks at the service folder: the elevated "install" and "start", which are administrators
// and give a folder that others could change the protected access again, or the service, which
// must not trust such a folder and refuses it.
enum class FolderCheck { Repair, Refuse };

// Makes sure that the service folder and its `logs` exist with the protected access, so that
// only the system's accounts may change what the service reads and writes: a missing one is
// created so, an existing one is checked. A link in either place is an error and is not
// followed. A file in the place of `logs` is left to the log set-up, which then has no log.
//
// Repair: a folder with another owner, or one that others may change, gets the protected owner
// and access; the rules files that came with such a service folder are deleted, since they
// could keep access of their own (the rules are copied afresh right after). A failure to
// create a folder is an error.
// Refuse: such a folder is an error. A folder that cannot be created is left to the steps that
// use it, as before.
core::Result<void> prepare_service_folder(const std::filesystem::path& folder, FolderCheck check);

}  // namespace kavlion::service
