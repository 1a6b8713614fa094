/*
 * Renders a LogFileInfo as debug text, passing its directory and name through the path-text
 * helper.
 */
#include "dnq_common/models/log_file_info.hpp"

#include <string>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {
std::string debug_text(const LogFileInfo& info) {
    return "LogFileInfo { dir: " + utils::debug_text(info.dir.native()) +
           ", name: " + utils::debug_text(info.name) + " }";
}

// An absent value prints as None; a present one is wrapped in Some(...).
std::string debug_text(const std::optional<LogFileInfo>& info) {
    return info ? "Some(" + debug_text(*info) + ")" : std::string("None");
}

}  // namespace dnq_common::models
