#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavlion::webshell::testing {

// The tray icon as a status-notifier host sees it on the session bus.
struct TrayOnBus {
    std::string bus_name;
    std::string title;      // the tooltip
    std::string icon_name;  // a file path for our icon
    std::vector<std::pair<int, std::string>> items;  // menu item ids and labels, in order
};

// Looks for the tray of `bus_name`, or of any other connection on the bus when it is empty.
// Blocking calls: the process that exports the tray must be running its main loop meanwhile.
std::optional<TrayOnBus> find_tray(const std::string& bus_name, std::string* why);

// Clicks the menu item with this label, as a host does when the user chooses it.
bool click_tray_item(const TrayOnBus& tray, const std::string& label, std::string* why);

// The unique name of this process's own connection.
std::string own_bus_name();

}  // namespace kavlion::webshell::testing
