#pragma once

#include <memory>

#include "core/error_chain.hpp"
#include "runtime/runtime.hpp"

namespace kavlion::app {

inline constexpr const char* SINGLE_INSTANCE_MUTEX = "Global\\Kavlion.GUI.SingleInstance.v1";
inline constexpr const char* SECOND_INSTANCE_CAPTION = "Kavlion 已在运行";
inline constexpr const char* SECOND_INSTANCE_TEXT =
    "当前系统只允许运行一个 Kavlion 实例。\n\n请从任务栏或系统托盘打开已经运行的程序。\n";

// The program's runtime, and the shell runtime kept for the commands that wait; a failure
// to make either is returned under "创建异步运行时失败", with nothing of them left running.
core::Result<std::shared_ptr<runtime::Runtime>> start_runtimes(
    const runtime::Runtime::ThreadStart& start = {});

// The desktop application: single instance, rules, forwarding engine, log, automatic start,
// then the window shell until the user quits (which ends the process inside the shell).
// Returns success after the second-instance message box, else only with an error.
core::Result<void> run_desktop();

}  // namespace kavlion::app
