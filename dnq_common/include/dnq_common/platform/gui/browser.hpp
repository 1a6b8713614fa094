#pragma once
// Opening a web address in the user's default browser through `xdg-open`.
#include <memory>
#include <string>
#include <string_view>

#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::platform {

/// Starts `<launcher> <url>` directly (an argument vector, never a shell; the launcher is
/// `xdg-open`) and returns without waiting for it; the child is reaped in the background, and
/// an unsuccessful end is handed out by `take_late_failures`. Fails when the program cannot be
/// started or the address is empty or starts with "-" (it would read as an option).
std::unique_ptr<Browser> make_system_browser(std::string launcher = "xdg-open");

}  // namespace dnq_common::platform
