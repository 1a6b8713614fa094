#pragma once
// The explorer's entries: "Metadata" and, under the header "Data", one entry per image.
// Choosing an entry changes the experiment's tab state.
#include <cstddef>
#include <string_view>
#include <vector>

#include "dnq_common/models/data.hpp"
#include "dnq_common/models/tab.hpp"

namespace dnq_common::widgets::explorer_panel {

/// What choosing an entry does to the tab state (also when the entry is already shown).
void select_metadata(models::TabState& tab);
void select_image(models::TabState& tab, std::size_t index);

/// Natural name order: runs of digits compare by their value (image 2 before image 10), other
/// characters without regard to ASCII case; ties fall back to the plain byte order.
bool natural_less(std::string_view a, std::string_view b);
/// The positions of the images in the order the explorer lists them: their relative paths in
/// natural order. The experiment's own order (the tables' columns, the file) stays.
std::vector<std::size_t> listing_order(const models::Data& data);

/// Draws the entries into the current window; a name cut off at the panel's edge shows whole
/// on hover.
void show(models::TabState& current_tab, const models::Data& data);

}  // namespace dnq_common::widgets::explorer_panel
