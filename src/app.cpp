/*
 * Provides the application object the window shell drives. make_densitra restores the app state
 * and the ImGui UI memory from the store, reapplies the stored theme, runs the optional preparer
 * and then on_load. update draws the page each frame between on_update_start and on_update_end and
 * schedules the next frame. save writes the serialized state and the UI memory back.
 */
#include "app.hpp"

#include <imgui.h>

#include <chrono>

#include "dnq_common/platform/logging.hpp"
#include "dnq_common/ui_state.hpp"
#include "dnq_common/widgets/page.hpp"
#include "dnq_common/widgets/settings_dialog.hpp"

namespace densitra {

namespace {

using dnq_common::models::AppState;
using dnq_common::models::kAppStateKey;
namespace platform = dnq_common::platform;
namespace ui_state = dnq_common::ui_state;

// Every frame asks for the next within this time, so the hooks run at least once a second.
constexpr std::chrono::milliseconds kMaxFrameGap{1000};
// kSaveSettleTime converted from seconds to whole milliseconds, with fractions truncated: 1.25 s
// gives 1250 ms.
constexpr std::chrono::milliseconds kSettleFrameGap{
    static_cast<long>(dnq_common::models::kSaveSettleTime * 1000.0)};

}  // namespace

Densitra::Densitra(platform::ShellContext& context,
                   const dnq_common::models::LogFileInfo* log_file_info, AppState initial_state)
    : state(std::move(initial_state)), log_file_info_(log_file_info), imgui_(context.imgui) {}

void Densitra::update(platform::ShellContext& context) {
    state.on_update_start();
    dnq_common::widgets::page::Page::show(state, log_file_info_, context);
    // Passes ImGui's elapsed time and the store, which may be null, to the end-of-frame work.
    state.on_update_end(ImGui::GetTime(), context.store);
    if (context.request_repaint) {
        // A change held back while the experiment kept changing is sent once it settles; a
        // frame must come then even when no input does.
        context.request_repaint(state.save_schedule.change_waiting ? kSettleFrameGap
                                                                   : kMaxFrameGap);
    }
}

void Densitra::save(platform::Store& store) {
    auto text = state.serialize();
    if (text) {
        store.set_string(kAppStateKey, std::move(*text));
    } else {
        // The store keeps the text of the previous write.
        platform::logging::logger("app").error("Failed to store the application state: {}",
                                               dnq_common::utils::display(text.error()));
    }
    if (imgui_ != nullptr) {
        // The UI memory is written only when a context was present at construction.
        store.set_string(ui_state::kUiMemoryStoreKey, ui_state::ui_memory(imgui_).to_text());
    }
}

std::unique_ptr<platform::App> make_densitra(platform::ShellContext& context,
                                             const dnq_common::models::LogFileInfo* log_file_info,
                                             const StatePreparer& prepare) {
    AppState state;
    if (context.store != nullptr) {
        if (auto text = context.store->get_string(kAppStateKey)) {
            // A missing or unreadable stored state leaves the default state in place.
            if (auto restored = AppState::deserialize(*text)) state = std::move(*restored);
        }
        if (context.imgui != nullptr) {
            if (auto memory = context.store->get_string(ui_state::kUiMemoryStoreKey)) {
                ui_state::ui_memory(context.imgui).restore_from_text(*memory);
                // Applied right after the memory restore, so the first frame already uses the
                // stored theme.
                dnq_common::widgets::settings_dialog::apply_stored_theme(context.imgui);
            }
        }
        // The preparer runs before on_load, so its changes go through the start-up work. Without a
        // store it still runs, but on_load does not.
        if (prepare) prepare(state);
        state.on_load();
    } else if (prepare) {
        prepare(state);
    }
    return std::make_unique<Densitra>(context, log_file_info, std::move(state));
}

}  // namespace densitra
