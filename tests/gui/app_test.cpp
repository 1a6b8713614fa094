// The application record driven headlessly frame by frame: start-up from the store, the undo
// keys, the explorer panel and its remembered width.
#include "app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnq_common/models/alert.hpp"
#include "dnq_common/models/toast.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/utils/json_tree.hpp"
#include "dnq_common/widgets/page.hpp"
#include "harness.hpp"
#include "support/queues.hpp"
#include "support/records.hpp"

namespace {

using densitra::Densitra;
using dnq_common::models::AppState;
using dnq_common::models::Experiment;
using dnq_common::models::ExperimentLoadState;
using dnq_common::models::ImageData;
using dnq_common::models::TabCategory;
using dnq_common::widgets::page::PageIds;
using dnq_test::drain_alerts;
using dnq_test::drain_toasts;
using dnq_test::Harness;
using dnq_test::with_images;
using ::testing::Contains;
using ::testing::StartsWith;

// The application without model loading, so tests do not build the inference session.
std::unique_ptr<Densitra> make_app(Harness& h) {
    // The factory returns the base type, so the released pointer is cast back to Densitra to reach
    // its state. The callback gets the AppState and replaces load_model with a lambda that does
    // nothing.
    auto app = densitra::make_densitra(h.shell(), nullptr,
                                       [](AppState& state) { state.load_model = [] {}; });
    return std::unique_ptr<Densitra>(static_cast<Densitra*>(app.release()));
}

// An app with an experiment open and its first frame drawn.
std::unique_ptr<Densitra> open_app(Harness& h, Experiment experiment) {
    auto app = make_app(h);
    // The experiment goes straight into the state and the load is marked Done, so no workspace is
    // read from disk.
    app->state.current_experiment = std::move(experiment);
    app->state.load_state = ExperimentLoadState::Done;
    return app;
}

TEST(DensitraStartUp, MissingOrUnreadableStoreStartsWithDefaults) {
    struct Case {
        const char* label;
        std::optional<std::string> stored;
        bool logs_error;
    };
    // A missing key starts silently. A value that is present but empty, cut off mid-number or not
    // text at all logs one deserialize error. Every case still ends with load_state Done and no
    // experiment open.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"empty", std::string(), true},
        {"truncated", std::string(R"({"stats":{"last_start_year":20)"), true},
        {"garbage", std::string("\x89PNG\r\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        if (c.stored) h.store.values["app"] = *c.stored;
        dnq_common::platform::logging::CaptureLog capture;
        auto app = make_app(h);
        // Only the prefix is compared, so the parser's message after the colon is left free.
        const bool logged = std::ranges::any_of(capture.lines(), [](const std::string& line) {
            return line.starts_with(
                "ERROR [dnq_common::models::app] Failed to deserialize AppState: ");
        });
        EXPECT_EQ(logged, c.logs_error);
        EXPECT_EQ(app->state.load_state, ExperimentLoadState::Done);
        EXPECT_FALSE(app->state.current_experiment.has_value());

        h.frame([&] { app->update(h.shell()); });
        // The first frame rewrites the store cleanly.
        auto rewritten = h.store.get_string("app");
        ASSERT_TRUE(rewritten.has_value());
        EXPECT_TRUE(dnq_common::utils::parse_json_tree(*rewritten).has_value());
        EXPECT_TRUE(AppState::deserialize(*rewritten).has_value());
        // After an idle first frame, the last repaint the app asked for is one second away.
        EXPECT_EQ(h.repaint_requests.back(), std::chrono::milliseconds(1000));
    }
}

TEST(DensitraStartUp, StoredWorkspaceThatIsGoneRaisesTheAlert) {
    drain_alerts();
    Harness h;
    // The stored path does not exist, so construction tries it, fails and raises the alert. The
    // first frame then writes the metadata back as null, so the next start does not try it again.
    h.store.values["app"] =
        R"({"current_experiment_metadata":{"workspace":"/nonexistent/dnq-gone-workspace"}})";
    auto app = make_app(h);
    EXPECT_EQ(app->state.load_state, ExperimentLoadState::Failed);
    EXPECT_FALSE(app->state.current_experiment.has_value());
    EXPECT_THAT(drain_alerts(), Contains("Workspace does not exist."));
    h.frame([&] { app->update(h.shell()); });
    // With no experiment open, no explorer child window is created.
    EXPECT_EQ(dnq_test::find_child_window(PageIds::kExplorerPanel), nullptr);
    EXPECT_THAT(*h.store.get_string("app"), StartsWith(R"({"current_experiment_metadata":null)"));
}

TEST(DensitraStartUp, NoStoreMeansNoStartUpWork) {
    Harness h;
    // With no store, construction does no start-up work: load_state stays None and no save channel
    // exists. Frames with an experiment set therefore leave last_saved_hash at 0.
    h.shell().store = nullptr;
    auto app = make_app(h);
    EXPECT_EQ(app->state.load_state, ExperimentLoadState::None);
    EXPECT_FALSE(app->state.save_tx.has_value());
    app->state.current_experiment = with_images(1);
    h.frames(2, [&] { app->update(h.shell()); });  // nothing is sent and nothing breaks
    EXPECT_EQ(app->state.last_saved_hash, 0U);
}

TEST(DensitraSave, WritesStateAndUiMemory) {
    Harness h;
    auto app = make_app(h);
    h.frame([&] { app->update(h.shell()); });
    dnq_test::FakeStore shell_store;
    // save writes into the store it is given rather than the harness's, so both keys found here
    // came from this call.
    app->save(shell_store);
    EXPECT_TRUE(shell_store.get_string("app").has_value());
    auto memory = shell_store.get_string(dnq_common::ui_state::kUiMemoryStoreKey);
    ASSERT_TRUE(memory.has_value());
    EXPECT_NE(memory->find("PageUiState"), std::string::npos);
}

// ---- Undo keys ----

TEST(PageShortcuts, UndoAndRedoKeys) {
    Harness h;
    auto app = open_app(h, with_images(1));
    const auto frame = [&] { app->update(h.shell()); };
    h.frames(2, frame);
    app->state.current_experiment->metadata.name = "Edited";
    h.frames(90, frame);  // 1.5 s unchanged: the edit is an undo point
    // Toasts from the frames so far are cleared, so the checks below count only what the key
    // presses raise.
    drain_toasts();

#ifdef __APPLE__
    const ImGuiKeyChord command = ImGuiMod_Super;
    const ImGuiKeyChord other = ImGuiMod_Ctrl;
#else
    const ImGuiKeyChord command = ImGuiMod_Ctrl;
    const ImGuiKeyChord other = ImGuiMod_Super;
#endif
    h.press_key(ImGuiKey_Z, 0, frame);
    h.press_key(ImGuiKey_Z, other, frame);
    h.press_key(ImGuiKey_Z, ImGuiMod_Shift, frame);
    EXPECT_EQ(app->state.current_experiment->metadata.name, "Edited") << "no command modifier";
    EXPECT_TRUE(drain_toasts().empty());

    // Undo goes back past the "Edited" undo point to the experiment's initial name and raises one
    // toast.
    h.press_key(ImGuiKey_Z, command, frame);
    EXPECT_EQ(app->state.current_experiment->metadata.name, "New Experiment");
    EXPECT_EQ(drain_toasts(), std::vector<std::string>{"Undo Performed"});

    // Adding Shift to the command modifier redoes, restoring "Edited".
    h.press_key(ImGuiKey_Z, command | ImGuiMod_Shift, frame);
    EXPECT_EQ(app->state.current_experiment->metadata.name, "Edited");
    EXPECT_EQ(drain_toasts(), std::vector<std::string>{"Redo Performed"});
}

TEST(PageShortcuts, HeldKeyRepeatsTheUndo) {
    Harness h;
    auto app = open_app(h, with_images(1));
    const auto frame = [&] { app->update(h.shell()); };
    h.frames(2, frame);
    // Each name is held for 70 frames, so each becomes its own undo point. Three undos then step
    // from "three" through "two" and "one" to the initial name, which matches the three toasts
    // checked below.
    for (const char* name : {"one", "two", "three"}) {
        app->state.current_experiment->metadata.name = name;
        h.frames(70, frame);
    }
    ASSERT_EQ(app->state.undoer.undo_count(), 4U);
    drain_toasts();
    // Ctrl is held on every platform, and Apple adds Super, so the platform's command modifier is
    // down either way. One frame passes with only the modifiers held before Z goes down.
    h.key(ImGuiMod_Ctrl, true);
#ifdef __APPLE__
    h.key(ImGuiMod_Super, true);
#endif
    h.frame(frame);
    h.key(ImGuiKey_Z, true);
    // Held for 0.5 s: the first press and the repeats after the 0.275 s delay.
    h.frames(30, frame);
    EXPECT_EQ(app->state.current_experiment->metadata.name, "New Experiment");
    EXPECT_EQ(drain_toasts().size(), 3U);
    // Z is released and one more frame runs, so no key is left held when the test ends.
    h.key(ImGuiKey_Z, false);
    h.frame(frame);
}

// ---- Explorer ----

struct ExplorerLayout {
    // These are the points to click. image(index) moves down from first_image by whole pitches, so
    // image(2) sits at first_image.y + 2 * pitch.
    ImVec2 metadata;
    ImVec2 image(int index) const { return ImVec2(first_image.x, first_image.y + index * pitch); }
    ImVec2 first_image;
    float pitch;
    ImRect rect;
};

// Where the entries are, from the explorer window's start and the default style's metrics.
ExplorerLayout explorer_layout() {
    ImGuiWindow* window = dnq_test::find_child_window(PageIds::kExplorerPanel);
    EXPECT_NE(window, nullptr);
    // The EXPECT above has already recorded the failure. An empty layout comes back so the callers
    // never read through a null window.
    if (window == nullptr) return {};
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetFontSize();
    const ImVec2 start = window->DC.CursorStartPos;
    ExplorerLayout layout;
    // The metadata entry is the first row: 20 points in from the content start, at half a line
    // down, which is its vertical centre.
    layout.metadata = ImVec2(start.x + 20.0F, start.y + line * 0.5F);
    // The images header starts below the metadata row: one line, item spacing, a 1-point
    // separator, then item spacing again.
    const float header_top = start.y + line + style.ItemSpacing.y + 1.0F + style.ItemSpacing.y;
    // The header row is a framed line, one line plus FramePadding above and below, followed by
    // item spacing before the first image row.
    const float first_top = header_top + line + 2.0F * style.FramePadding.y + style.ItemSpacing.y;
    // Image entries are indented by IndentSpacing under the header and are clicked at their
    // vertical centre.
    layout.first_image = ImVec2(start.x + style.IndentSpacing + 20.0F, first_top + line * 0.5F);
    layout.pitch = line + style.ItemSpacing.y;
    layout.rect = window->Rect();
    return layout;
}

TEST(Explorer, ChoosingEntriesUpdatesTheTabState) {
    Harness h;
    auto app = open_app(h, with_images(3));
    const auto frame = [&] { app->update(h.shell()); };
    h.frames(2, frame);
    const ExplorerLayout layout = explorer_layout();
    auto& tab = app->state.current_experiment->current_tab;

    dnq_common::platform::logging::CaptureLog capture;
    // Choosing image 2 from the metadata tab moves to Data 2 and records Metadata 0 as the
    // previous tab.
    h.click(layout.image(2), frame);
    EXPECT_EQ(tab.category, TabCategory::Data);
    EXPECT_EQ(tab.ind, 2U);
    EXPECT_EQ(tab.last_category, TabCategory::Metadata);
    EXPECT_EQ(tab.last_ind, 0U);

    h.click(layout.image(1), frame);
    EXPECT_EQ(tab.ind, 1U);
    EXPECT_EQ(tab.last_ind, 2U);
    EXPECT_EQ(tab.last_category, TabCategory::Data);

    // The entry already shown still runs the update.
    h.click(layout.image(1), frame);
    EXPECT_EQ(tab.last_ind, 1U);
    EXPECT_EQ(tab.last_category, TabCategory::Data);

    // Going back to the metadata entry sets index 0 and keeps Data 1 as the previous tab.
    h.click(layout.metadata, frame);
    EXPECT_EQ(tab.category, TabCategory::Metadata);
    EXPECT_EQ(tab.ind, 0U);
    EXPECT_EQ(tab.last_category, TabCategory::Data);
    EXPECT_EQ(tab.last_ind, 1U);

    // The explorer's own lines (the images have no files, so the view's failed loads log too).
    std::vector<std::string> explorer_lines;
    // Only lines tagged with the explorer panel's module are kept.
    for (const auto& line : capture.lines()) {
        if (line.find("[dnq_common::widgets::explorer_panel]") != std::string::npos) {
            explorer_lines.push_back(line);
        }
    }
    EXPECT_EQ(explorer_lines,
              (std::vector<std::string>{
                  "INFO [dnq_common::widgets::explorer_panel] Opening image: blot2.png",
                  "INFO [dnq_common::widgets::explorer_panel] Opening image: blot1.png",
                  "INFO [dnq_common::widgets::explorer_panel] Opening image: blot1.png",
                  "INFO [dnq_common::widgets::explorer_panel] Opening metadata tab",
              }));
}

TEST(Explorer, ShownOnlyWhileAnExperimentIsOpen) {
    Harness h;
    auto app = make_app(h);
    const auto frame = [&] { app->update(h.shell()); };
    h.frames(2, frame);
    EXPECT_EQ(dnq_test::find_child_window(PageIds::kExplorerPanel), nullptr);
    // An open experiment with no images is enough to show the panel, at its default width of 150.
    app->state.current_experiment = with_images(0);
    h.frames(2, frame);
    ImGuiWindow* explorer = dnq_test::find_child_window(PageIds::kExplorerPanel);
    ASSERT_NE(explorer, nullptr);
    EXPECT_TRUE(explorer->Active);
    EXPECT_FLOAT_EQ(explorer->Size.x, 150.0F);
    // The pointer found earlier is still used after the experiment is gone. Active turns false
    // once a frame no longer begins that window.
    app->state.current_experiment.reset();
    h.frames(2, frame);
    EXPECT_FALSE(explorer->Active);
}

TEST(Explorer, WidthIsStoredOnlyWhenItMovedMoreThanOnePoint) {
    using dnq_common::ui_state::ExplorerPanelUiState;
    struct Case {
        const char* label;
        float drag_by;
        float stored;  // 150 = nothing stored (the default reads back)
    };
    // A drag of 0.8 points is within the 1-point threshold, so nothing is stored. A drag of 2
    // points exceeds it, so 150 + 2 = 152 is stored.
    const Case cases[] = {
        {"0.8 points: nothing", 0.8F, 150.0F},
        {"2 points: 152", 2.0F, 152.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h;
        auto app = open_app(h, with_images(1));
        const auto frame = [&] { app->update(h.shell()); };
        h.frames(2, frame);
        const ImRect rect = explorer_layout().rect;
        // The drag starts one point inside the window's right edge, at half its height.
        const ImVec2 edge(rect.Max.x - 1.0F, (rect.Min.y + rect.Max.y) * 0.5F);
        h.drag(edge, ImVec2(edge.x + c.drag_by, edge.y), frame);
        const auto stored =
            ExplorerPanelUiState::load_from_mem_ctx(h.context(), PageIds::kExplorerWidth);
        EXPECT_FLOAT_EQ(stored.width, c.stored);
    }
}

TEST(Explorer, StoredWidthBelowTheMinimumLowersIt) {
    using dnq_common::ui_state::ExplorerPanelUiState;
    Harness h;
    // The narrow width is put into the memory context before the app is built, so the panel's
    // first frame reads 80, below the default of 150.
    ExplorerPanelUiState narrow;
    narrow.width = 80.0F;
    narrow.save_to_mem_ctx(h.context(), PageIds::kExplorerWidth);
    auto app = open_app(h, with_images(1));
    const auto frame = [&] { app->update(h.shell()); };
    h.frames(2, frame);
    ImGuiWindow* explorer = dnq_test::find_child_window(PageIds::kExplorerPanel);
    ASSERT_NE(explorer, nullptr);
    EXPECT_FLOAT_EQ(explorer->Size.x, 80.0F);
    const ImRect rect = explorer->Rect();
    const ImVec2 edge(rect.Max.x - 1.0F, (rect.Min.y + rect.Max.y) * 0.5F);
    // A 30-point drag to the left would give 50. The width stays at 80, so the stored 80 acts as
    // the minimum.
    h.drag(edge, ImVec2(edge.x - 30.0F, edge.y), frame);
    EXPECT_FLOAT_EQ(explorer->Size.x, 80.0F) << "80 is the minimum";
}

}  // namespace
