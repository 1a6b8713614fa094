#pragma once
// The explorer's entries: "Metadata" and, under the header "Data", one entry per image.
// Choosing an entry changes the experiment's tab state.
#include <cstddef>

#include "dnq_common/models/data.hpp"
#include "dnq_common/models/tab.hpp"

namespace dnq_common::widgets::explorer_panel {

/// What choosing an entry does to the tab state (also when the entry is already shown).
void select_metadata(models::TabState& tab);
void select_image(models::TabState& tab, std::size_t index);

/// Draws the entries into the current window.
void show(models::TabState& current_tab, const models::Data& data);

}  // namespace dnq_common::widgets::explorer_panel
