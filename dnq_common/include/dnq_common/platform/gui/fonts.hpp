#pragma once
// The fonts of the window: DejaVu Sans with Symbola merged in for the symbols and the emoji the
// interface shows, at a body size and a heading size.
struct ImFontAtlas;

namespace dnq_common::platform {

inline constexpr float kBodyFontSize = 15.0f;
inline constexpr float kHeadingFontSize = 20.0f;

/// Adds the body font (the default, index 0) and the heading font (index 1) to `atlas`. A font
/// file that is missing falls back to the toolkit's built-in font, with a warning.
void add_fonts(ImFontAtlas& atlas);

}  // namespace dnq_common::platform
