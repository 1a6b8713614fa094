// Densitra's entry point: the file logger, the banner, then the window shell until the window
// closes. The command line is ignored.
#include <imgui.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app.hpp"
#include "dnq_common/models/log_file_info.hpp"
#include "dnq_common/platform/gui/shell.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/store.hpp"
#include "dnq_common/widgets/page.hpp"

namespace {

namespace logging = dnq_common::platform::logging;

constexpr const char* kAppName = "Densitra";
constexpr const char* kVersion = "0.5.0";

std::filesystem::path system_temp_dir() {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    // Fails when TMPDIR (or its kin) names no folder; the standard folder serves then.
    if (error) return std::filesystem::path("/tmp");
    return dir;
}

}  // namespace

int main() {
    IMGUI_CHECKVERSION();
    const std::filesystem::path temp_dir = system_temp_dir();
    // The shared temporary folder first; where its log file belongs to another user of the
    // machine, this user's own data folder, so that their failures are logged too.
    std::vector<std::filesystem::path> log_dirs{temp_dir};
    auto log_dir = logging::init_file_logger_in(log_dirs);
    if (auto own = dnq_common::platform::storage_dir(kAppName); !log_dir && own) {
        std::error_code ignored;
        if (std::filesystem::create_directories(*own, ignored)) {
            std::filesystem::permissions(*own, std::filesystem::perms::owner_all, ignored);
        }
        log_dirs.push_back(std::move(*own));
        log_dir = logging::init_file_logger_in(log_dirs);
    }
    if (!log_dir) {
        // The log itself is gone: the user learns why there is no log file to send.
        std::fprintf(stderr, "Densitra runs without a log file: %s\n",
                     log_dir.error().message.c_str());
    }

    // Where the log went, as the About window shows it.
    const dnq_common::models::LogFileInfo log_file_info{log_dir ? *log_dir : temp_dir,
                                                        std::string(logging::kLogBaseName)};
    auto& log = logging::logger("app");
    log.info("Starting {}", kAppName);
    log.info("Version: {}", kVersion);
    log.info("Logging to file: {}",
             dnq_common::models::debug_text(
                 std::optional<dnq_common::models::LogFileInfo>(log_file_info)));

    // The record outlives the shell and so the application that refers to it.
    const auto result = dnq_common::platform::run_native(
        kAppName,
        [&log_file_info](dnq_common::platform::ShellContext& context) {
            return densitra::make_densitra(context, &log_file_info);
        },
        {dnq_common::widgets::page::kMinWindowWidth, dnq_common::widgets::page::kMinWindowHeight});
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", dnq_common::utils::debug(result.error()).c_str());
        return 1;
    }
    return 0;
}
