#pragma once
// The application record the window shell drives: built once from the persisted state, called
// every frame to draw and update, and called to store its state when the shell saves.
#include <memory>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/log_file_info.hpp"
#include "dnq_common/platform/gui/shell.hpp"

namespace densitra {

class Densitra final : public dnq_common::platform::App {
  public:
    /// Reads the state under "app" of the shell's store (the default when it is missing or
    /// unreadable) and runs its start-up work; without a store, the default state and no
    /// start-up work. Restores the UI memory saved with the store.
    Densitra(dnq_common::platform::ShellContext& context,
             const dnq_common::models::LogFileInfo* log_file_info,
             dnq_common::models::AppState initial_state = {});

    void update(dnq_common::platform::ShellContext& context) override;
    /// Writes the state under "app" and the UI memory beside it.
    void save(dnq_common::platform::Store& store) override;
    /// A pending or failed save is tried once more before the window may close.
    bool on_close_requested() override { return state.on_close_requested(); }

    dnq_common::models::AppState state;

  private:
    const dnq_common::models::LogFileInfo* log_file_info_;
    ImGuiContext* imgui_;
};

/// How a test or the shell wants the state prepared before its start-up work runs.
using StatePreparer = std::function<void(dnq_common::models::AppState&)>;

/// The creator the shell calls: reads the stored state, runs `on_load` when a store exists.
std::unique_ptr<dnq_common::platform::App> make_densitra(
    dnq_common::platform::ShellContext& context,
    const dnq_common::models::LogFileInfo* log_file_info, const StatePreparer& prepare = {});

}  // namespace densitra
