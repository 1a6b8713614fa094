#pragma once
// The File menu: opens and closes the workspace experiment and writes the intensity tables and
// an image's audit table through the save dialog. Each item acts in the frame it is clicked and
// reports its outcome with an alert or a toast.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_common::widgets::file_menu {

/// One intensity export: the table, the item text, the dialog title and the suggested name.
struct ExportChoice {
    models::IntensityCalcMethod method;
    std::string_view item_text;
    std::string_view dialog_title;
    std::string_view suggested_file_name;
};

inline constexpr std::array kExportChoices = {
    ExportChoice{models::IntensityCalcMethod::AverageWoBackground, "Mean Intensity CSV",
                 "Mean Intensity CSV", "mean_intensity.csv"},
    ExportChoice{models::IntensityCalcMethod::SumWoBackground, "Sum Intensity CSV",
                 "Sum Intensity CSV", "sum_intensity.csv"},
    ExportChoice{models::IntensityCalcMethod::NormalizedWoBackground, "Normalized Intensity CSV",
                 "Normalized Intensity CSV", "normalized_intensity.csv"},
};
static_assert(kExportChoices.size() ==
                  static_cast<std::size_t>(models::IntensityCalcMethod::NormalizedWoBackground) + 1,
              "one export choice per table");

/// The row of `method` in the export table.
const ExportChoice& export_choice(models::IntensityCalcMethod method);

/// The title of the audit table's save dialog.
inline constexpr std::string_view kAuditDialogTitle = "Audit Image CSV";

/// The audit table's suggested file name: the stem of `rel_path` (empty when it has none or it
/// is not valid UTF-8) followed by "_audit.csv".
std::string audit_file_name(const std::filesystem::path& rel_path);

/// Which File items are enabled for the state.
struct FileMenuItems {
    bool open = false;
    bool export_tables = false;
    bool audit_image = false;
    bool close = false;

    bool operator==(const FileMenuItems&) const = default;

    static FileMenuItems for_state(const models::AppState& app_state);
};

/// The shell's dialogs, with the time a dialog waits for the user left out of the frame's
/// time: the status bar's mean frame time measures the program's work, not the user's pause.
class FrameTimedDialogs final : public platform::FileDialogs {
  public:
    FrameTimedDialogs(platform::FileDialogs& dialogs, models::AppState& app_state)
        : dialogs_(dialogs), app_state_(app_state) {}

    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
    std::optional<std::filesystem::path> save_file(std::string_view title,
                                                   std::string_view suggested_name) override;

  private:
    platform::FileDialogs& dialogs_;
    models::AppState& app_state_;
};

struct FileMenu {
    models::AppState& app_state;
    platform::FileDialogs& dialogs;

    /// Draws the menu button "File" into the current menu bar and, while open, its items.
    /// True when the button was clicked.
    bool ui();

    /// Writes one intensity table of the open experiment to a file chosen in the save dialog.
    void export_intensities_to_csv(models::IntensityCalcMethod method);
    /// Writes the audit table of the image at the current tab's index to a chosen file.
    void audit_image();

    /// File > Open.
    void open();
    /// File > Close, or alert 4 when nothing is open.
    void close();
};

}  // namespace dnq_common::widgets::file_menu
