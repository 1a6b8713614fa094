#pragma once
// UI-state records: the small pieces of widget state kept between frames and between runs,
// held in a per-context memory keyed by (identifier, record type). Dear ImGui keeps no such
// memory itself; ours is attached to the toolkit context and saved with the shell's store.
//
// Use in a widget:
//   auto state = PageUiState::load_from_mem_ctx(ctx, kPageId);
//   ...
//   state.save_to_mem_ctx(ctx, kPageId);
#include <imgui.h>

#include <any>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dnq_common/utils/json_tree.hpp"

namespace dnq_common::widgets::settings_dialog {

/// The tabs of the Settings window; stored by name.
enum class SettingsDialogTab : std::uint8_t { Appearance = 0, Features = 1 };

std::string_view enum_name(SettingsDialogTab tab);

}  // namespace dnq_common::widgets::settings_dialog

namespace dnq_common::ui_state {

/// The store key under which the memory is saved beside the application state.
inline constexpr std::string_view kUiMemoryStoreKey = "ui_memory";

/// The memory of one toolkit context. Stored entries restored from text are decoded at their
/// first read; one that does not decode stays text (and is saved again as it was).
class UiMemory {
  public:
    /// The record's text, or empty when it was written in this run and never saved.
    struct Entry {
        std::string text;
        /// The decoded record once read or written; empty while only the text is known.
        std::any decoded;
        /// Writes `decoded` as text.
        std::string (*encode)(const std::any&) = nullptr;
    };
    using Key = std::pair<ImGuiID, std::string>;

    /// Copies the decoded record of (id, type) or decodes its text; nothing when absent or
    /// unreadable (the latter logged at warning level).
    template <class R>
    std::optional<R> read(ImGuiID id) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(Key{id, std::string(R::kTypeName)});
        if (found == entries_.end()) return std::nullopt;
        Entry& entry = found->second;
        if (entry.decoded.has_value()) {
            if (const R* value = std::any_cast<R>(&entry.decoded)) return *value;
            return std::nullopt;
        }
        auto decoded = decode_text<R>(entry.text);
        if (!decoded) return std::nullopt;
        entry.decoded = *decoded;
        entry.encode = &encode_any<R>;
        return *decoded;
    }

    /// Replaces the entry of (id, type) by a copy of `record`.
    template <class R>
    void write(ImGuiID id, const R& record) {
        std::lock_guard lock(mutex_);
        entries_[Key{id, std::string(R::kTypeName)}] = Entry{{}, std::any(record), &encode_any<R>};
    }

    /// Every entry as one JSON document, for the store.
    std::string to_text() const;
    /// Replaces the memory by the entries of `text` (kept as text until read). Text that does
    /// not read leaves the memory empty and is logged.
    void restore_from_text(std::string_view text);

    /// Number of entries; for tests.
    std::size_t size() const;
    /// The entry's raw text, if it is held as text; for tests.
    std::optional<std::string> stored_text(ImGuiID id, std::string_view type) const;

  private:
    template <class R>
    static std::string encode_any(const std::any& value) {
        return std::any_cast<const R&>(value).encode();
    }
    template <class R>
    static std::optional<R> decode_text(const std::string& text);
    static void warn_undecodable(std::string_view type, std::string_view error);

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

/// The memory attached to `ctx`, made on first use and freed when the context is destroyed.
UiMemory& ui_memory(ImGuiContext* ctx);

/// Reads an object's fields once each; a repeated field makes the record unreadable.
class FieldReader {
  public:
    explicit FieldReader(std::string_view record) : record_(record) {}
    /// Fails when `key` came before.
    std::expected<void, std::string> note(std::string_view key);

  private:
    std::string_view record_;
    std::vector<std::string> seen_;
};

/// The four operations of a UI-state record `R`.
template <class R>
struct UiMem {
    /// The record kept for the widget area `area_id` (an id of the current context's stack).
    static R load_from_mem(ImGuiID area_id) {
        return ui_memory(ImGui::GetCurrentContext()).read<R>(widget_id(area_id)).value_or(R{});
    }
    /// The record kept under the fixed identifier `id`.
    static R load_from_mem_ctx(ImGuiContext* ctx, ImGuiID id) {
        return ui_memory(ctx).read<R>(id).value_or(R{});
    }
    void save_to_mem(ImGuiID area_id) const {
        ui_memory(ImGui::GetCurrentContext()).write(widget_id(area_id), self());
    }
    void save_to_mem_ctx(ImGuiContext* ctx, ImGuiID id) const { ui_memory(ctx).write(id, self()); }

    /// The identifier derived from the record type and the widget area.
    static ImGuiID widget_id(ImGuiID area_id) {
        return hash_type_name(R::kTypeName.data(), R::kTypeName.size(), area_id);
    }

  private:
    const R& self() const { return static_cast<const R&>(*this); }
    static ImGuiID hash_type_name(const char* data, std::size_t size, ImGuiID seed);
};

struct ExplorerPanelUiState : UiMem<ExplorerPanelUiState> {
    static constexpr std::string_view kTypeName = "ExplorerPanelUiState";
    /// Width of the explorer side panel in points.
    float width = 150.0F;

    bool operator==(const ExplorerPanelUiState& o) const { return width == o.width; }
    std::string encode() const;
    static std::expected<ExplorerPanelUiState, std::string> decode(const utils::JsonObject& o);
};

struct ImageToolPanelUiState : UiMem<ImageToolPanelUiState> {
    static constexpr std::string_view kTypeName = "ImageToolPanelUiState";
    float width = 150.0F;

    bool operator==(const ImageToolPanelUiState& o) const { return width == o.width; }
    std::string encode() const;
    static std::expected<ImageToolPanelUiState, std::string> decode(const utils::JsonObject& o);
};

struct PageUiState : UiMem<PageUiState> {
    static constexpr std::string_view kTypeName = "PageUiState";
    /// The Settings window is open.
    bool show_settings = false;

    bool operator==(const PageUiState& o) const { return show_settings == o.show_settings; }
    std::string encode() const;
    static std::expected<PageUiState, std::string> decode(const utils::JsonObject& o);
};

struct SettingsDialogUiState : UiMem<SettingsDialogUiState> {
    static constexpr std::string_view kTypeName = "SettingsDialogUiState";
    widgets::settings_dialog::SettingsDialogTab active_tab =
        widgets::settings_dialog::SettingsDialogTab::Features;
    bool theme_is_dark = true;

    bool operator==(const SettingsDialogUiState& o) const {
        return active_tab == o.active_tab && theme_is_dark == o.theme_is_dark;
    }
    std::string encode() const;
    static std::expected<SettingsDialogUiState, std::string> decode(const utils::JsonObject& o);
};

/// `show_about` is held in memory only: the stored record has no fields.
struct HelpMenuUiState : UiMem<HelpMenuUiState> {
    static constexpr std::string_view kTypeName = "HelpMenuUiState";
    bool show_about = false;

    bool operator==(const HelpMenuUiState& o) const { return show_about == o.show_about; }
    std::string encode() const;
    static std::expected<HelpMenuUiState, std::string> decode(const utils::JsonObject& o);
};

template <class R>
ImGuiID UiMem<R>::hash_type_name(const char* data, std::size_t size, ImGuiID seed) {
    // FNV-1a over the type name seeded by the area id: stable across runs and builds.
    std::uint32_t hash = 2166136261U ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<std::uint8_t>(data[i]);
        hash *= 16777619U;
    }
    return hash;
}

template <class R>
std::optional<R> UiMemory::decode_text(const std::string& text) {
    auto tree = utils::parse_json_tree(text);
    if (!tree) {
        warn_undecodable(R::kTypeName, tree.error());
        return std::nullopt;
    }
    const utils::JsonObject* object = tree->as_object();
    if (object == nullptr) {
        warn_undecodable(R::kTypeName, "expected a record");
        return std::nullopt;
    }
    auto record = R::decode(*object);
    if (!record) {
        warn_undecodable(R::kTypeName, record.error());
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace dnq_common::ui_state
