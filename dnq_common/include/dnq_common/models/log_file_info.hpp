#pragma once
// Where the log files are and how they are named.
#include <filesystem>
#include <optional>
#include <string>

namespace dnq_common::models {

struct LogFileInfo {
    std::filesystem::path dir;
    std::string name = "densitra";

    bool operator==(const LogFileInfo&) const = default;
};

/// `LogFileInfo { dir: "/tmp", name: "densitra" }`.
std::string debug_text(const LogFileInfo& info);
/// The optional form the banner prints: `Some(LogFileInfo { ... })` or `None`.
std::string debug_text(const std::optional<LogFileInfo>& info);

}  // namespace dnq_common::models
