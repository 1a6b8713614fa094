// The File, Edit and Help menus and the About window: which items are enabled, what each action
// writes, asks and reports (fake dialogs and browser, files in a fresh temporary folder), and
// the menus driven headlessly through the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/about_window.hpp"
#include "dnq_common/widgets/edit_menu.hpp"
#include "dnq_common/widgets/file_menu.hpp"
#include "dnq_common/widgets/help_menu.hpp"
#include "dnq_common/widgets/page.hpp"
#include "harness.hpp"
#include "support/files.hpp"
#include "support/queues.hpp"
#include "support/records.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using dnq_common::models::ImageData;
using dnq_common::models::IntensityCalcMethod;
using dnq_common::models::TabCategory;
using dnq_common::platform::logging::CaptureLog;
using dnq_test::drain_alerts;
using dnq_test::drain_toasts;
using dnq_test::Harness;
using dnq_test::read_file;
using dnq_test::TempFolder;
using dnq_test::with_images;
using namespace dnq_common::widgets;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Alert text that a failed export, or an audit of an image index outside the list, raises; the
// tests compare the drained alerts against it.
constexpr const char* kExportFailed = "Data export failed.";
// Toast text shown after a file is written; a cancelled dialog shows neither this nor the alert.
constexpr const char* kExportSuccessful = "Export Successful";

// Builds the state as after a finished open: the experiment is moved in, load_state is Done, and
// load_model is set to a lambda that does nothing, so any call to it does no work.
AppState open_state(Experiment experiment) {
    AppState state;
    state.load_model = [] {};
    state.current_experiment = std::move(experiment);
    state.load_state = ExperimentLoadState::Done;
    return state;
}

// The export table names come from export_choice, and the audit name is the stem of the path's
// last component plus "_audit.csv": "gels/a.b.tif" drops only ".tif", giving "a.b_audit.csv", and
// an empty path gives an empty stem, so "_audit.csv".
TEST(FileMenuLogic, ExportTableAndAuditFileName) {
    EXPECT_EQ(
        file_menu::export_choice(IntensityCalcMethod::AverageWoBackground).suggested_file_name,
        "mean_intensity.csv");
    EXPECT_EQ(file_menu::export_choice(IntensityCalcMethod::SumWoBackground).dialog_title,
              "Sum Intensity CSV");
    EXPECT_EQ(file_menu::export_choice(IntensityCalcMethod::NormalizedWoBackground).item_text,
              "Normalized Intensity CSV");

    struct Case {
        const char* label;
        fs::path rel_path;
        const char* expected;
    };
    // The last case's byte string is only a name the label calls not UTF-8; it is expected to
    // yield an empty stem.
    const std::array cases = {
        Case{"stem of the last component", "gels/sample1.tif", "sample1_audit.csv"},
        Case{"only the last extension goes", "gels/a.b.tif", "a.b_audit.csv"},
        Case{"no extension", "sample", "sample_audit.csv"},
        Case{"no path", "", "_audit.csv"},
        Case{"not UTF-8", "gels/\xff\xfe.tif", "_audit.csv"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the label to any failure inside this iteration, so a failing case can
        // be told apart in the loop.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(file_menu::audit_file_name(c.rel_path), c.expected);
    }
}

// FileMenuItems is compared whole, and the designated initialisers leave every flag they don't
// name false. So "nothing open" enables only Open, an experiment being opened enables nothing, and
// Audit Image is enabled only when the Data tab is shown.
TEST(FileMenuLogic, EnabledItems) {
    using file_menu::FileMenuItems;
    struct Case {
        const char* label;
        bool experiment_open;
        ExperimentLoadState load_state;
        TabCategory category;
        FileMenuItems expected;
    };
    const std::array cases = {
        Case{"nothing open",
             false,
             ExperimentLoadState::Done,
             TabCategory::Metadata,
             {.open = true}},
        Case{"nothing open yet",
             false,
             ExperimentLoadState::None,
             TabCategory::Metadata,
             {.open = true}},
        Case{"being opened", false, ExperimentLoadState::Opening, TabCategory::Metadata, {}},
        Case{"metadata shown",
             true,
             ExperimentLoadState::Done,
             TabCategory::Metadata,
             {.export_tables = true, .close = true}},
        Case{"image shown",
             true,
             ExperimentLoadState::Done,
             TabCategory::Data,
             {.export_tables = true, .audit_image = true, .close = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh state for each case keeps an experiment from one case out of the next.
        AppState state;
        state.load_state = c.load_state;
        // The tab category is set only when an experiment exists, because current_tab lives in the
        // experiment.
        if (c.experiment_open) {
            state.current_experiment = with_images(1);
            state.current_experiment->current_tab.category = c.category;
        }
        EXPECT_EQ(FileMenuItems::for_state(state), c.expected);
    }
}

// The fake dialogs answer save requests from the front of save_answers and record each request as
// a (title, suggested file name) pair in save_requests.
TEST(FileMenuActions, ExportsWriteTheTableAndConfirm) {
    TempFolder dir;
    Harness h;
    // Zero images: the table written must be the empty string, with the success toast and no
    // alert.
    AppState state = open_state(with_images(0));
    file_menu::FileMenu menu{state, h.dialogs};
    drain_alerts();
    drain_toasts();
    // CaptureLog collects the log lines written while it is alive; the check below expects the
    // method's enum name in the export line.
    CaptureLog log;
    // An experiment without images exports an empty table.
    h.dialogs.save_answers.push_back(dir.path() / "sum.csv");
    menu.export_intensities_to_csv(IntensityCalcMethod::SumWoBackground);
    EXPECT_THAT(h.dialogs.save_requests, ElementsAre(std::pair<std::string, std::string>(
                                             "Sum Intensity CSV", "sum_intensity.csv")));
    ASSERT_TRUE(fs::exists(dir.path() / "sum.csv"));
    EXPECT_EQ(read_file(dir.path() / "sum.csv"), "");
    EXPECT_THAT(drain_toasts(), ElementsAre(kExportSuccessful));
    EXPECT_THAT(drain_alerts(), IsEmpty());
    EXPECT_THAT(log.lines(), Contains("INFO [dnq_common::widgets::file_menu] Exporting intensities "
                                      "to CSV with method: SumWoBackground"));

    // The chosen file is replaced whole, not appended to.
    state.current_experiment = with_images(2);
    state.current_experiment->current_tab.category = TabCategory::Data;
    state.current_experiment->current_tab.ind = 1;
    const fs::path audit = dir.path() / "audit.csv";
    {
        // The file is pre-filled with text longer than nothing else would explain, so an append or
        // a partial overwrite would leave stray bytes and the equality check with to_audit_csv
        // would fail.
        std::ofstream old(audit);
        old << "an older, much longer file that must not survive in any part\n";
    }
    h.dialogs.save_answers.push_back(audit);
    menu.audit_image();
    EXPECT_EQ(h.dialogs.save_requests.back(),
              (std::pair<std::string, std::string>("Audit Image CSV", "blot1_audit.csv")));
    EXPECT_EQ(read_file(audit), state.current_experiment->data.images[1].to_audit_csv());
    EXPECT_THAT(drain_toasts(), ElementsAre(kExportSuccessful));
    EXPECT_THAT(drain_alerts(), IsEmpty());
}

// A cancel is the user's choice, not a failure: nothing is shown. A failed write raises the
// alert.
TEST(FileMenuActions, CancelledExportsShowNothingAndFailedOnesRaiseTheAlert) {
    TempFolder dir;
    Harness h;
    AppState state = open_state(with_images(1));
    state.current_experiment->current_tab.category = TabCategory::Data;
    file_menu::FileMenu menu{state, h.dialogs};
    drain_alerts();
    drain_toasts();
    CaptureLog log;

    // Cancelling each of the four dialogs.
    for (const auto& choice : file_menu::kExportChoices) {
        SCOPED_TRACE(std::string(choice.item_text));
        menu.export_intensities_to_csv(choice.method);
        EXPECT_EQ(h.dialogs.save_requests.back().first, choice.dialog_title);
        EXPECT_THAT(drain_alerts(), IsEmpty());
        EXPECT_THAT(drain_toasts(), IsEmpty());
    }
    menu.audit_image();
    EXPECT_EQ(h.dialogs.save_requests.back().first, "Audit Image CSV");
    EXPECT_THAT(drain_alerts(), IsEmpty());
    EXPECT_THAT(drain_toasts(), IsEmpty());

    // A file that cannot be written.
    h.dialogs.save_answers.push_back(dir.path() / "missing" / "mean.csv");
    menu.export_intensities_to_csv(IntensityCalcMethod::AverageWoBackground);
    EXPECT_THAT(drain_alerts(), ElementsAre(kExportFailed));
    EXPECT_THAT(drain_toasts(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // An index outside the image list asks for no file.
    const std::size_t requests = h.dialogs.save_requests.size();
    // With one image, index 5 is out of range: audit_image raises the failure alert without asking
    // for a file, so the request count stays the same.
    state.current_experiment->current_tab.ind = 5;
    menu.audit_image();
    EXPECT_EQ(h.dialogs.save_requests.size(), requests);
    EXPECT_THAT(drain_alerts(), ElementsAre(kExportFailed));
    EXPECT_THAT(drain_toasts(), IsEmpty());
    // Only the export lines are logged, besides the alerts' own lines.
    for (const std::string& line : log.lines()) {
        EXPECT_TRUE(line.find("Exporting intensities to CSV") != std::string::npos ||
                    line.find(kExportFailed) != std::string::npos)
            << line;
    }
}

// Dialogs that keep the user 5 s on the fake clock.
class SlowDialogs final : public dnq_common::platform::FileDialogs {
  public:
    explicit SlowDialogs(dnq_test::FakeClock& clock) : clock_(clock) {}
    std::optional<fs::path> pick_folder(std::string_view) override {
        clock_.now += std::chrono::seconds(5);
        return std::nullopt;
    }
    std::optional<fs::path> save_file(std::string_view, std::string_view) override {
        clock_.now += std::chrono::seconds(5);
        return std::nullopt;
    }

  private:
    dnq_test::FakeClock& clock_;
};

// A frame that waited for a dialog counts only its own work: 16 ms, not 5 s and 16 ms.
TEST(FileMenuActions, DialogWaitIsNotFrameTime) {
    dnq_test::FakeClock clock;
    AppState state = open_state(with_images(1));
    // The state reads time from the fake clock, so only the clock advances below count.
    state.clock = clock.fn();
    SlowDialogs slow(clock);
    // Cleared so that back() is this loop's frame and not an earlier one.
    state.stats.frame_times.clear();
    for (const bool export_table : {true, false}) {
        state.on_update_start();
        clock.now += std::chrono::milliseconds(8);
        file_menu::FrameTimedDialogs dialogs{slow, state};
        if (export_table) {
            file_menu::FileMenu{state, dialogs}.export_intensities_to_csv(
                IntensityCalcMethod::SumWoBackground);
        } else {
            EXPECT_FALSE(dialogs.pick_folder("Open").has_value());
        }
        clock.now += std::chrono::milliseconds(8);
        state.on_update_end(0.0, nullptr);
        ASSERT_FALSE(state.stats.frame_times.empty());
        EXPECT_DOUBLE_EQ(state.stats.frame_times.back(), 16.0) << export_table;
    }
    drain_toasts();
}

// With no experiment, close raises that alert text. With one open, it clears the experiment and
// shows the ExperimentClosed toast instead.
TEST(FileMenuActions, CloseWithoutAnExperimentRaisesAlert4) {
    Harness h;
    AppState state;
    file_menu::FileMenu menu{state, h.dialogs};
    drain_alerts();
    drain_toasts();
    menu.close();
    EXPECT_THAT(drain_alerts(), ElementsAre("No current experiment to open."));

    state = open_state(with_images(1));
    file_menu::FileMenu open_menu{state, h.dialogs};
    open_menu.close();
    EXPECT_FALSE(state.current_experiment.has_value());
    EXPECT_THAT(drain_alerts(), IsEmpty());
    EXPECT_THAT(drain_toasts(), ElementsAre(std::string(dnq_common::models::toast_msg(
                                    dnq_common::models::ToastCode::ExperimentClosed))));
}

// Undo is enabled as soon as the experiment differs from the last state fed to the undoer, even
// before that edit becomes an undo point. Undo restores the name "New Experiment" and enables
// redo. A new edit after the undo disables redo again.
TEST(EditMenuLogic, EnabledByTheUndoHistory) {
    using edit_menu::EditMenuItems;
    AppState state;
    EXPECT_EQ(EditMenuItems::for_state(state), EditMenuItems{}) << "nothing open";

    state = open_state(with_images(1));
    // Feeding the state just opened makes it the baseline, so nothing can be undone or redone yet.
    state.undoer.feed_state(0.0, state.current_experiment);
    EXPECT_EQ(EditMenuItems::for_state(state), EditMenuItems{}) << "just opened";

    state.current_experiment->metadata.name = "Edited";
    EXPECT_EQ(EditMenuItems::for_state(state), (EditMenuItems{.undo = true, .redo = false}))
        << "an edit can be undone before it becomes an undo point";

    drain_toasts();
    state.undo();
    EXPECT_EQ(state.current_experiment->metadata.name, "New Experiment");
    EXPECT_EQ(EditMenuItems::for_state(state), (EditMenuItems{.undo = false, .redo = true}));

    state.current_experiment->metadata.name = "Other";
    EXPECT_FALSE(EditMenuItems::for_state(state).redo) << "a change since the undo";
    drain_toasts();
}

// The centre of the `index`-th item of the innermost open menu.
ImVec2 menu_item_centre(int index) {
    ImGuiContext& g = *GImGui;
    EXPECT_FALSE(g.OpenPopupStack.empty());
    // With no open menu, the failure is recorded and a point off the window is returned, so the
    // click that follows hits nothing.
    if (g.OpenPopupStack.empty()) return ImVec2(-1.0F, -1.0F);
    ImGuiWindow* popup = g.OpenPopupStack.back().Window;
    EXPECT_NE(popup, nullptr);
    if (popup == nullptr) return ImVec2(-1.0F, -1.0F);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float step = ImGui::GetFontSize() + style.ItemSpacing.y;
    return ImVec2(popup->DC.CursorStartPos.x + 10.0F, popup->DC.CursorStartPos.y +
                                                          static_cast<float>(index) * step +
                                                          ImGui::GetFontSize() * 0.5F);
}

// A host window with a menu bar around `body`.
void in_menu_bar(const std::function<void()>& body) {
    ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F));
    ImGui::SetNextWindowSize(ImVec2(600.0F, 400.0F));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_MenuBar | ImGuiWindowFlags_NoDecoration);
    if (ImGui::BeginMenuBar()) {
        body();
        ImGui::EndMenuBar();
    }
    ImGui::End();
}

TEST(FileMenuFrames, OpenFromTheMenuAsksForAWorkspace) {
    Harness h;
    AppState state;
    state.load_model = [] {};
    state.load_state = ExperimentLoadState::Done;
    ImRect button;
    // The button rectangle is refreshed on every frame, so the click uses the latest layout.
    const auto frame = [&] {
        in_menu_bar([&] {
            file_menu::FileMenu{state, h.dialogs}.ui();
            button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        });
    };
    // Two frames first, so that the menu header has a laid-out rectangle before it is clicked.
    h.frames(2, frame);
    h.click(button.GetCenter(), frame);
    // With no folder answer queued, the fake dialog cancels, so no experiment is opened.
    h.click(menu_item_centre(0), frame);  // "Open"; the fake dialog is cancelled
    EXPECT_EQ(h.dialogs.folder_requests, 1);
    EXPECT_THAT(h.dialogs.folder_titles, ElementsAre("Open: Select Experiment Workspace"));
    EXPECT_FALSE(state.current_experiment.has_value());
    EXPECT_TRUE(GImGui->OpenPopupStack.empty()) << "the item closed the menu";
    EXPECT_THAT(drain_toasts(), IsEmpty());
}

TEST(EditMenuFrames, UndoFromTheMenu) {
    Harness h;
    AppState state = open_state(with_images(1));
    // The baseline is fed before the rename, so the Edit menu's first item, Undo, is enabled and
    // reverts it.
    state.undoer.feed_state(0.0, state.current_experiment);
    state.current_experiment->metadata.name = "Edited";
    ImRect button;
    const auto frame = [&] {
        in_menu_bar([&] {
            edit_menu::EditMenu{state}.ui();
            button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        });
    };
    h.frames(2, frame);
    drain_toasts();
    h.click(button.GetCenter(), frame);
    h.click(menu_item_centre(0), frame);
    EXPECT_EQ(state.current_experiment->metadata.name, "New Experiment");
    EXPECT_THAT(drain_toasts(), ElementsAre(std::string(dnq_common::models::toast_msg(
                                    dnq_common::models::ToastCode::UndoPerformed))));
}

// Records each address it is given and always returns a NotFound error, so the help menu's logging
// of a failed browser open runs.
class FailingBrowser final : public dnq_common::platform::Browser {
  public:
    std::expected<void, dnq_common::utils::Error> open(std::string_view url) override {
        opened.emplace_back(url);
        return std::unexpected(
            dnq_common::utils::Error{dnq_common::utils::ErrorKind::NotFound, "xdg-open not found"});
    }
    std::vector<std::string> opened;
};

// Items 0 and 2 open the documentation and the feedback form in the harness browser, and the menu
// stays open. Item 1 then goes to the failing browser and logs the error. Item 3, About, closes
// the menu and opens the window.
TEST(HelpMenuFrames, AddressItemsKeepTheMenuOpenAndAboutOpensTheWindow) {
    Harness h;
    FailingBrowser failing;
    // The log folder does not exist, so opening About logs a failed directory read.
    const dnq_common::models::LogFileInfo info{"/nonexistent/densitra-logs", "densitra"};
    // The lambda captures this pointer by reference, so pointing it at the failing browser takes
    // effect on the next frame.
    dnq_common::platform::Browser* browser = &h.browser;
    ImRect button;
    const auto frame = [&] {
        in_menu_bar([&] {
            help_menu::HelpMenu{&info, browser, "/home/user/.local/share/densitra"}.ui();
            button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        });
    };
    h.frames(2, frame);
    h.click(button.GetCenter(), frame);
    h.click(menu_item_centre(0), frame);
    h.click(menu_item_centre(2), frame);
    EXPECT_THAT(h.browser.opened, ElementsAre(help_menu::kHelpAddresses.documentation,
                                              help_menu::kHelpAddresses.feedback_form));
    EXPECT_FALSE(GImGui->OpenPopupStack.empty()) << "the address items leave the menu open";

    browser = &failing;
    CaptureLog log;
    h.click(menu_item_centre(1), frame);
    EXPECT_THAT(failing.opened, ElementsAre(help_menu::kHelpAddresses.community_forum));
    EXPECT_THAT(log.lines(), Contains("ERROR [dnq_common::widgets::help_menu] Failed to open "
                                      "browser: xdg-open not found"));

    h.click(menu_item_centre(3), frame);  // "About"
    EXPECT_TRUE(GImGui->OpenPopupStack.empty());
    ImGuiWindow* about = ImGui::FindWindowByName("About###about_window");
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->Active);
    EXPECT_THAT(log.lines(), Contains("ERROR [dnq_common::widgets::help_menu] Failed to read log "
                                      "directory: No such file or directory"));

    // "Close" is the window's last item, at its bottom left.
    h.frame(frame);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Bottom left inside the window padding, half a frame height above the bottom edge, where the
    // last button is placed.
    const ImVec2 close(
        about->Pos.x + style.WindowPadding.x + 10.0F,
        about->Pos.y + about->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5F);
    h.click(close, frame);
    h.frame(frame);
    // On failure, the click point, window geometry and hovered window are printed, to show where
    // the click landed.
    EXPECT_FALSE(about->Active) << close.x << "," << close.y << " window " << about->Pos.x << ","
                                << about->Pos.y << " size " << about->Size.x << "," << about->Size.y
                                << " hovered "
                                << (GImGui->HoveredWindow ? GImGui->HoveredWindow->Name : "none");
}

// From the cases, the entries kept are "densitra_rCURRENT.log", "densitra_r00000.log" and the
// folder "densitra_old". The capitalised "Densitra_r00001.log" and "notes.txt" are left out, so
// the match is case-sensitive and folders count.
TEST(AboutWindow, LogFilesAreTheEntriesNamedAfterTheBaseName) {
    TempFolder dir;
    const std::vector<std::string> names = {"densitra_rCURRENT.log", "densitra_r00000.log",
                                            "Densitra_r00001.log", "notes.txt"};
    for (const std::string& name : names) std::ofstream(dir.path() / name) << "x";
    fs::create_directory(dir.path() / "densitra_old");

    CaptureLog log;
    const dnq_common::models::LogFileInfo info{dir.path(), "densitra"};
    std::vector<std::string> files = about_window::log_files(&info);
    std::vector<std::string> expected = {(dir.path() / "densitra_rCURRENT.log").string(),
                                         (dir.path() / "densitra_r00000.log").string(),
                                         (dir.path() / "densitra_old").string()};
    // The order of the listing is not fixed, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    // Every entry examined is logged, listed or not.
    std::size_t logged = 0;
    for (const std::string& line : log.lines()) {
        if (line.starts_with("INFO [dnq_common::widgets::help_menu] Log file: \"")) ++logged;
    }
    // Five entries are examined, the four files plus one folder, and each gets an INFO line,
    // whether it is listed or not.
    EXPECT_EQ(logged, 5U);

    // A null LogFileInfo lists nothing, and an empty state path shows as N/A.
    EXPECT_THAT(about_window::log_files(nullptr), IsEmpty());
    EXPECT_EQ(about_window::state_file_text(""), "State File: N/A");
    EXPECT_EQ(about_window::state_file_text("/home/u/.local/share/densitra"),
              "State File: /home/u/.local/share/densitra");
}

TEST(PageMenuBar, MenusAndSettingsButtonInOrder) {
    using dnq_common::ui_state::PageUiState;
    using dnq_common::widgets::page::Page;
    using dnq_common::widgets::page::PageIds;
    Harness h;
    AppState state;
    state.load_model = [] {};
    state.load_state = ExperimentLoadState::Done;
    // The whole page is drawn each frame, so the menu bar is laid out as the app lays it out.
    const auto frame = [&] { Page::show(state, nullptr, h.shell()); };
    h.frames(2, frame);
    ImGuiWindow* top = ImGui::FindWindowByName("##densitra_top_panel");
    ASSERT_NE(top, nullptr);
    const ImRect bar = top->MenuBarRect();
    const ImGuiStyle& style = ImGui::GetStyle();
    // File is the first item of the bar: opening it and choosing Open asks for a workspace.
    h.click(
        ImVec2(bar.Min.x + style.WindowPadding.x + style.ItemSpacing.x + 4.0F, bar.GetCenter().y),
        frame);
    h.click(menu_item_centre(0), frame);
    EXPECT_EQ(h.dialogs.folder_requests, 1);
    EXPECT_EQ(h.dialogs.folder_titles,
              std::vector<std::string>{"Open: Select Experiment Workspace"});

    // The Settings button comes after File and Edit.
    const float settings_x = bar.Min.x + style.WindowPadding.x + ImGui::CalcTextSize("File").x +
                             ImGui::CalcTextSize("Edit").x + style.ItemSpacing.x * 4.0F +
                             style.FramePadding.x + 6.0F;
    h.click(ImVec2(settings_x, bar.GetCenter().y), frame);
    // The Settings flag lives in PageUiState kept in the ImGui context's storage, so it is read
    // back from there, and the settings window must exist.
    EXPECT_TRUE(PageUiState::load_from_mem_ctx(h.context(), PageIds::kPage).show_settings);
    EXPECT_NE(ImGui::FindWindowByName("Settings###settings_dialog"), nullptr);
}

}  // namespace
