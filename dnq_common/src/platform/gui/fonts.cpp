#include "dnq_common/platform/gui/fonts.hpp"

#include <imgui.h>

#include <filesystem>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::platform {

namespace {

constexpr std::string_view kTarget = "dnq_common::platform::gui::fonts";
// Debian's fonts-dejavu-core and fonts-symbola.
constexpr const char* kTextFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSymbolFontPath =
    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

// The blocks the interface draws from: Latin text, punctuation (…), letterlike symbols (ℹ),
// arrows (← →), mathematical operators (− ≤ ≥), technical symbols (⌘), geometric shapes (●),
// dingbats (✖), supplemental arrows (⟲ ⟳), mathematical symbols (⧗) and emoticons (😬).
// Each glyph comes from DejaVu Sans when it has it, else from Symbola.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100,  0x214F,  0x2190,
    0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF, 0x25A0, 0x25FF,  0x2700,  0x27BF,
    0x27F0, 0x27FF, 0x2980, 0x29FF, 0xFFFD, 0xFFFD, 0x1F600, 0x1F64F, 0,
};

ImFont* add_font(ImFontAtlas& atlas, float size) {
    auto& log = logging::logger(kTarget);
    ImFont* font = nullptr;
    if (std::filesystem::exists(kTextFontPath)) {
        font = atlas.AddFontFromFileTTF(kTextFontPath, size, nullptr, kGlyphRanges);
    }
    if (font == nullptr) {
        log.warn("Failed to load the font {}; using the built-in font", kTextFontPath);
        ImFontConfig config;
        config.SizePixels = size;
        return atlas.AddFontDefault(&config);
    }
    if (!std::filesystem::exists(kSymbolFontPath)) {
        log.warn("Failed to load the font {}; some symbols will not show", kSymbolFontPath);
        return font;
    }
    ImFontConfig merge;
    merge.MergeMode = true;
    atlas.AddFontFromFileTTF(kSymbolFontPath, size, &merge, kGlyphRanges);
    return font;
}

}  // namespace

void add_fonts(ImFontAtlas& atlas) {
    add_font(atlas, kBodyFontSize);
    add_font(atlas, kHeadingFontSize);
}

}  // namespace dnq_common::platform
