#pragma once

#include "core/error_chain.hpp"

namespace kavlion::app {

inline constexpr const char* SINGLE_INSTANCE_MUTEX = "Global\\Kavlion.GUI.SingleInstance.v1";
inline constexpr const char* SECOND_INSTANCE_CAPTION = "Kavlion 已在运行";
inline constexpr const char* SECOND_INSTANCE_TEXT =
    "当前系统只允许运行一个 Kavlion 实例。\n\n请从任务栏或系统托盘打开已经运行的程序。\n";

// The desktop application: single instance, rules, forwarding engine, log, automatic start,
// then the window shell until the user quits (which ends the process inside the shell).
// Returns success after the second-instance message box, else only with an error.
core::Result<void> run_desktop();

}  // namespace kavlion::app
