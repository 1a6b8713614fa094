#pragma once
// Native file dialogs through GTK 3. GTK is started on first use, after telling it to leave the
// process locale alone (so numbers keep their decimal point).
#include <memory>

#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::platform {

/// GTK's folder and save dialogs, modal: each call waits for the user's answer. When GTK cannot
/// start (no display), every dialog yields no path, with an error line.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace dnq_common::platform
