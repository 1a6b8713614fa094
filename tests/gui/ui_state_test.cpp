// UI-state records in the context's memory: defaults, lazy decoding of restored text, the
// reading rules, and keeping records of different types and areas apart.
#include "dnq_common/ui_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dnq_common/platform/logging.hpp"
#include "harness.hpp"

namespace {

using namespace dnq_common::ui_state;
using dnq_common::widgets::settings_dialog::SettingsDialogTab;
using dnq_test::Harness;

// Records stored through the _ctx calls are keyed by this identifier together with the record's
// type.
constexpr ImGuiID kFixed = 0x1234U;

// With nothing stored, each record reads its defaults: panel widths of 150, settings closed on the
// Features tab, dark theme.
TEST(UiMemory, FirstStartReadsTheDefaults) {
    Harness h;
    EXPECT_EQ(ExplorerPanelUiState::load_from_mem_ctx(h.context(), kFixed).width, 150.0F);
    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(kFixed).width, 150.0F);
    EXPECT_FALSE(PageUiState::load_from_mem_ctx(h.context(), kFixed).show_settings);
    const auto settings = SettingsDialogUiState::load_from_mem_ctx(h.context(), kFixed);
    EXPECT_EQ(settings.active_tab, SettingsDialogTab::Features);
    EXPECT_TRUE(settings.theme_is_dark);
}

// Restores one stored entry of `type` under `id` as the shell would at start-up.
void restore_entry(Harness& h, ImGuiID id, std::string_view type, std::string_view text) {
    // The record's own JSON travels as a quoted string inside the entry, so json_quote escapes it;
    // the id is written as a plain number.
    const std::string memory = R"({"entries":[{"id":)" + std::to_string(id) + R"(,"type":)" +
                               dnq_common::utils::json_quote(type) + R"(,"value":)" +
                               dnq_common::utils::json_quote(text) + "}]}";
    ui_memory(h.context()).restore_from_text(memory);
}

// A stored record decodes on first read; missing fields keep their defaults and field order does
// not matter. A repeated field, an unknown tab name, a wrong value type or text that is not JSON
// makes the whole record unreadable: every field reads its default, one log line names the type,
// and the stored text stays.
TEST(UiMemory, StoredSettingsRecords) {
    struct Case {
        const char* label;
        std::string text;
        SettingsDialogTab tab;
        bool dark;
        bool readable;
    };
    const Case cases[] = {
        {"only theme_is_dark", R"({"theme_is_dark":false})", SettingsDialogTab::Features, false,
         true},
        {"both, other order", R"({"theme_is_dark":false,"active_tab":"Appearance"})",
         SettingsDialogTab::Appearance, false, true},
        {"field twice", R"({"theme_is_dark":false,"theme_is_dark":false})",
         SettingsDialogTab::Features, true, false},
        {"unknown tab", R"({"active_tab":"Colours"})", SettingsDialogTab::Features, true, false},
        {"wrong type", R"({"theme_is_dark":"no"})", SettingsDialogTab::Features, true, false},
        {"not JSON", "(theme_is_dark: false)", SettingsDialogTab::Features, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        restore_entry(h, kFixed, "SettingsDialogUiState", c.text);
        // Capture starts after the restore, so only lines logged by the read are counted.
        dnq_common::platform::logging::CaptureLog capture;
        const auto read = SettingsDialogUiState::load_from_mem_ctx(h.context(), kFixed);
        EXPECT_EQ(read.active_tab, c.tab);
        EXPECT_EQ(read.theme_is_dark, c.dark);
        const auto text = ui_memory(h.context()).stored_text(kFixed, "SettingsDialogUiState");
        if (c.readable) {
            EXPECT_FALSE(text.has_value()) << "a decoded entry replaces the text";
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_EQ(text, c.text) << "an unreadable entry keeps its text";
            ASSERT_EQ(capture.lines().size(), 1U);
            EXPECT_THAT(capture.lines()[0], ::testing::HasSubstr("SettingsDialogUiState"));
        }
    }
}

// Unknown fields such as zoom are skipped while the rest still read. show_about survives within
// the run but reads false after a to_text and restore_from_text round trip, while the width
// survives the same trip.
TEST(UiMemory, OtherFieldsAreIgnoredAndAboutStartsClosed) {
    Harness h;
    const ImGuiID area = 77;
    // widget_id turns the area into the identifier load_from_mem looks up, so the entry must be
    // stored under it.
    restore_entry(h, ImageToolPanelUiState::widget_id(area), "ImageToolPanelUiState",
                  R"({"zoom":[1,2],"width":212.5})");
    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(area).width, 212.5F);

    HelpMenuUiState open;
    open.show_about = true;
    open.save_to_mem(area);
    EXPECT_TRUE(HelpMenuUiState::load_from_mem(area).show_about) << "held within the run";
    const std::string saved = ui_memory(h.context()).to_text();
    Harness restarted;
    ui_memory(restarted.context()).restore_from_text(saved);
    EXPECT_FALSE(HelpMenuUiState::load_from_mem(area).show_about);
    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(area).width, 212.5F);
}

// Records are told apart by area and by type: two image-tool areas keep their own widths, and the
// explorer and page records share kFixed without overwriting each other.
TEST(UiMemory, AreasAndTypesAreKeptApart) {
    Harness h;
    ImageToolPanelUiState left;
    left.width = 180.0F;
    left.save_to_mem(1);
    ImageToolPanelUiState right;
    right.width = 220.0F;
    right.save_to_mem(2);
    ExplorerPanelUiState explorer;
    explorer.width = 99.0F;
    explorer.save_to_mem_ctx(h.context(), kFixed);
    PageUiState page;
    page.show_settings = true;
    page.save_to_mem_ctx(h.context(), kFixed);  // same identifier, other type

    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(1).width, 180.0F);
    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(2).width, 220.0F);
    EXPECT_EQ(ExplorerPanelUiState::load_from_mem_ctx(h.context(), kFixed).width, 99.0F);
    EXPECT_TRUE(PageUiState::load_from_mem_ctx(h.context(), kFixed).show_settings);

    // Saved and restored in a new context (a new run), every record reads back.
    const std::string saved = ui_memory(h.context()).to_text();
    Harness restarted;
    ui_memory(restarted.context()).restore_from_text(saved);
    EXPECT_EQ(ImageToolPanelUiState::load_from_mem(2).width, 220.0F);
    EXPECT_EQ(ExplorerPanelUiState::load_from_mem_ctx(restarted.context(), kFixed).width, 99.0F);
    EXPECT_TRUE(PageUiState::load_from_mem_ctx(restarted.context(), kFixed).show_settings);
}

// Text cut off mid-array is rejected whole: the memory ends with no entries and one log line, not
// a partial read.
TEST(UiMemory, UnreadableMemoryTextStartsEmpty) {
    Harness h;
    dnq_common::platform::logging::CaptureLog capture;
    ui_memory(h.context()).restore_from_text("{\"entries\":[");
    EXPECT_EQ(ui_memory(h.context()).size(), 0U);
    EXPECT_EQ(capture.lines().size(), 1U);
}

}  // namespace
