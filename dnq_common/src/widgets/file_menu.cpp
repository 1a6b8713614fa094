/*
 * Builds the File menu and carries out its actions: opening or creating an experiment, exporting
 * intensity tables as CSV, auditing the current image and closing. FileMenuItems::for_state works
 * out from the app state which items are enabled, and ui draws them and calls the matching
 * FileMenu method on a click. Both exports build their text first and then hand it to
 * save_through_dialog, which asks for a path, writes the file atomically and shows an alert on
 * failure or a toast on success. FrameTimedDialogs wraps another dialog object and moves the app
 * state's frame start forward by the time a blocking dialog took.
 */
#include "dnq_common/widgets/file_menu.hpp"

#include <imgui.h>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/experiment_saver.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::widgets::file_menu {

namespace {

using models::AlertCode;
using models::ToastCode;

spdlog::logger& log() {
    return platform::logging::logger("dnq_common::widgets::file_menu");
}

// Asks for a file and writes `text` to it whole. A cancel is the user's choice, not a
// failure: nothing is shown.
void save_through_dialog(platform::FileDialogs& dialogs, std::string_view title,
                         std::string_view suggested_name, std::string_view text) {
    const auto path = dialogs.save_file(title, suggested_name);
    if (!path) return;
    // A failed write shows the export alert and returns, so the success toast only follows a
    // completed write.
    if (!utils::experiment_saver::write_file_atomically(*path, text)) {
        models::add_alert_from_code(AlertCode::DataExportFailed);
        return;
    }
    models::add_toast_from_code(ToastCode::ExportSuccessful);
}

// The ForTooltip flag makes the tooltip wait for the style's tooltip hover delay instead of
// showing at once.
void item_hover_text(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip)) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(text);
        ImGui::EndTooltip();
    }
}

}  // namespace

// The wrapped dialog blocks, so its duration is measured with the app state's clock and added to
// frame_start; time measured from frame_start then leaves out the time spent in the dialog.
std::optional<std::filesystem::path> FrameTimedDialogs::pick_folder(std::string_view title) {
    const auto start = app_state_.clock();
    auto path = dialogs_.pick_folder(title);
    app_state_.frame_start += app_state_.clock() - start;
    return path;
}

// Same timing as pick_folder, around the save dialog.
std::optional<std::filesystem::path> FrameTimedDialogs::save_file(std::string_view title,
                                                                  std::string_view suggested_name) {
    const auto start = app_state_.clock();
    auto path = dialogs_.save_file(title, suggested_name);
    app_state_.frame_start += app_state_.clock() - start;
    return path;
}

// Linear search by method. An unmatched method falls back to the first entry, which requires
// kExportChoices to be non-empty.
const ExportChoice& export_choice(models::IntensityCalcMethod method) {
    for (const ExportChoice& choice : kExportChoices) {
        if (choice.method == method) return choice;
    }
    return kExportChoices.front();
}

// For example, the path gels/run2.tif gives run2_audit.csv. A stem that is not valid UTF-8 is
// dropped, which leaves just _audit.csv.
std::string audit_file_name(const std::filesystem::path& rel_path) {
    std::string stem = rel_path.stem().string();
    if (!utils::is_valid_utf8(stem)) stem.clear();
    return stem + "_audit.csv";
}

FileMenuItems FileMenuItems::for_state(const models::AppState& app_state) {
    const bool is_open = app_state.current_experiment.has_value();
    FileMenuItems items;
    // Open stays disabled while a load is in the Opening state, so a second load cannot be started
    // from the menu during one.
    items.open = !is_open && app_state.load_state != models::ExperimentLoadState::Opening;
    items.export_tables = is_open;
    // The && stops before current_experiment is dereferenced when none is open. Audit needs an
    // image tab, not the metadata tab.
    items.audit_image =
        is_open && app_state.current_experiment->current_tab.category == models::TabCategory::Data;
    items.close = is_open;
    return items;
}

// With no experiment open, an alert is shown and no dialog appears. Otherwise the CSV text is
// built before the dialog, using the title and file name of the choice for this method.
void FileMenu::export_intensities_to_csv(models::IntensityCalcMethod method) {
    log().info("Exporting intensities to CSV with method: {}", models::enum_name(method));
    if (!app_state.current_experiment) {
        models::add_alert_from_code(AlertCode::DataExportFailed);
        return;
    }
    const std::string text = app_state.current_experiment->data.export_intensities_to_csv(method);
    const ExportChoice& choice = export_choice(method);
    save_through_dialog(dialogs, choice.dialog_title, choice.suggested_file_name, text);
}

void FileMenu::audit_image() {
    if (!app_state.current_experiment) {
        models::add_alert_from_code(AlertCode::DataExportFailed);
        return;
    }
    const models::Experiment& experiment = *app_state.current_experiment;
    // The tab's ind is read as an image index; ui only enables this item while the tab is in the
    // Data category.
    const std::size_t index = experiment.current_tab.ind;
    // Reachable when images left the workspace after the tab was chosen.
    if (index >= experiment.data.images.size()) {
        models::add_alert_from_code(AlertCode::DataExportFailed);
        return;
    }
    const models::ImageData& image = experiment.data.images[index];
    save_through_dialog(dialogs, kAuditDialogTitle, audit_file_name(image.rel_path),
                        image.to_audit_csv());
}

void FileMenu::open() {
    app_state.load_or_create(dialogs);
}

void FileMenu::close() {
    if (app_state.current_experiment) {
        (void)app_state.close_experiment();
    } else {
        models::add_alert_from_code(AlertCode::NoCurrentExperiment);
    }
}

// Returns whether the File header was left-clicked this frame, even when the menu did not open.
// EndMenu runs only after BeginMenu returned true.
bool FileMenu::ui() {
    const bool menu_open = ImGui::BeginMenu("File");
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (!menu_open) return clicked;
    // Read once: an action below may open or close the experiment.
    const FileMenuItems items = FileMenuItems::for_state(app_state);
    if (ImGui::MenuItem("Open", nullptr, false, items.open)) open();
    if (ImGui::BeginMenu("Export", items.export_tables)) {
        for (const ExportChoice& choice : kExportChoices) {
            // Copied into a std::string to get the null-terminated string MenuItem takes.
            const std::string text(choice.item_text);
            if (ImGui::MenuItem(text.c_str())) export_intensities_to_csv(choice.method);
        }
        ImGui::EndMenu();
    }
    if (ImGui::MenuItem("Audit Image", nullptr, false, items.audit_image)) audit_image();
    // The tooltip is attached only while the item is enabled.
    if (items.audit_image) {
        item_hover_text(
            "Creates a CSV of all data used for internal calculation.\nA row corresponds to a "
            "lane.");
    }
    if (ImGui::MenuItem("✖ Close", nullptr, false, items.close)) close();
    ImGui::EndMenu();
    return clicked;
}

}  // namespace dnq_common::widgets::file_menu
