#pragma once
// The logging facade: spdlog loggers named by module path, all writing through the process's
// shared sinks; the line format `LEVEL [target] message`; the size-rotated log file; a capture
// sink for tests.
//
// Use:
//   logging::logger("dnq_common::models::data").warn("Failed to read {}", path.string());
// writes `WARN [dnq_common::models::data] Failed to read /some/path` to every installed sink.
// The level filter is "info" for the whole program: debug and trace lines are dropped.
// Lines from any thread are serialised; each line is written whole.
//
// In tests:
//   dnq_common::platform::logging::CaptureLog capture;   // installed until it goes out of scope
//   code_under_test();
//   EXPECT_THAT(capture.lines(), Contains("ERROR [dnq_common::models::experiment] ..."));
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/utils/error.hpp"

namespace dnq_common::platform::logging {

/// The base name of the log files.
inline constexpr std::string_view kLogBaseName = "densitra";
/// The current file is rotated once it holds more than this many bytes (60 x 1,048,576).
inline constexpr std::uint64_t kRotationLimitBytes = 62'914'560;
/// How many rotated files are kept beside the current one.
inline constexpr std::size_t kRotatedFilesKept = 3;

/// The logger whose target is `target` (a module path such as "dnq_common::models::image_data"
/// or "app"; empty shows as "<unnamed>"). Created on first use and kept for the whole process,
/// so the reference stays valid; later calls with the same target return the same logger.
spdlog::logger& logger(std::string_view target);

/// One line as every sink writes it, line break included: `INFO [app] Version: 0.5.0\n`.
/// Levels show as "ERROR" (critical too), "WARN", "INFO", "DEBUG", "TRACE".
std::string format_line(spdlog::level::level_enum level, std::string_view target,
                        std::string_view message);

/// A sink writing lines to `<base_name>_rCURRENT.log` in `dir`, opened at the first line:
/// whatever is at that name (a file left by an earlier run, a link, a folder) is renamed to the
/// next numbered name (`<base_name>_r00000.log` and up, one above the highest present), a link
/// itself and never what it points to, and a fresh file is created exclusively, without
/// following links, mode 0600; before a line, a current file holding more than
/// `rotation_limit_bytes` is moved on the same way. After each move only the
/// `kRotatedFilesKept` highest-numbered entries are kept. When the name cannot be cleared or the
/// file not created (another user's file in a sticky folder), the sink says so once on standard
/// error and drops every line. Fails only when `dir` is not an existing folder.
std::expected<std::shared_ptr<spdlog::sinks::sink>, utils::Error> make_file_sink(
    const std::filesystem::path& dir, std::string_view base_name = kLogBaseName,
    std::uint64_t rotation_limit_bytes = kRotationLimitBytes);

/// Installs the file sink of `make_file_sink` for every logger, replacing one installed by an
/// earlier call. A failure means the program runs without a file log; callers report nothing.
std::expected<void, utils::Error> init_file_logger(
    const std::filesystem::path& dir, std::string_view base_name = kLogBaseName,
    std::uint64_t rotation_limit_bytes = kRotationLimitBytes);

/// Installs the file sink of `make_file_sink` in the first of `dirs` where its current file can
/// be made, and makes it there at once rather than at the first line: a folder where it cannot
/// be (a shared temporary folder whose file of that name belongs to another user) is passed
/// over for the next. Returns the folder chosen; fails, installing nothing, when none serves.
/// A file a running instance writes is never removed by another's clean-up; more than
/// `kRotatedFilesKept` rotated files may stay while their instances run.
std::expected<std::filesystem::path, utils::Error> init_file_logger_in(
    std::span<const std::filesystem::path> dirs, std::string_view base_name = kLogBaseName,
    std::uint64_t rotation_limit_bytes = kRotationLimitBytes);

/// Records every line logged through the facade while it lives (install on construction,
/// removal on destruction). Other sinks keep receiving the lines as usual.
class CaptureLog {
  public:
    CaptureLog();
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    /// The lines captured so far, in order, each without its line break:
    /// `WARN [dnq_common::models::data] Failed ...`.
    std::vector<std::string> lines() const;
    /// All captured text exactly as a file would hold it, line breaks included.
    std::string text() const;
    /// Forgets the lines captured so far.
    void clear();

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace dnq_common::platform::logging
