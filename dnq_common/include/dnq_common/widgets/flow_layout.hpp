#pragma once
// Rows that fit their column: items go on the current line while they fit and wrap to the next
// one otherwise, so narrow panels keep every control visible instead of cutting it off.
#include <imgui.h>

#include <span>
#include <vector>

namespace dnq_common::widgets::flow_layout {

/// Where each of a row of items of `widths` starts a new line when they are laid out left to
/// right within `available` points, `gap` points apart. The first item always starts one; an
/// item wider than `available` stands alone on its line.
std::vector<bool> line_starts(std::span<const float> widths, float gap, float available);

/// The number of lines `line_starts` gives (0 for no items).
std::size_t line_count(std::span<const float> widths, float gap, float available);

/// The width of a button showing `label` in the current style.
float button_width(const char* label);

/// The screen x at which the current window's content region ends.
float content_right();

/// Puts the next item beside the last one when `next_width` points still fit after the item
/// spacing; otherwise it goes on a new line. Returns whether it stayed on the line.
bool same_line_if_fits(float next_width);

/// The width left on the current line after the last item and the item spacing, for an item
/// put beside it.
float width_beside_last_item();

}  // namespace dnq_common::widgets::flow_layout
