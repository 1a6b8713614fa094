/*
 * Encodes and decodes small UI records as JSON objects and keeps them in a per-context memory
 * keyed by ImGui ID and type name. Each decode reads only the fields it knows, ignores any other
 * key, leaves absent fields at their defaults and rejects a known field given twice through
 * FieldReader. UiMemory writes every entry into one JSON text and restores the entries from it.
 * ui_memory attaches one UiMemory to an ImGui context through a shutdown hook that deletes it.
 */
#include "dnq_common/ui_state.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/json_tree.hpp"

namespace dnq_common::widgets::settings_dialog {

std::string_view enum_name(SettingsDialogTab tab) {
    switch (tab) {
        case SettingsDialogTab::Appearance:
            return "Appearance";
        case SettingsDialogTab::Features:
            return "Features";
    }
    // Reached only for a value outside the listed enumerators, which then reads as Features.
    return "Features";
}

}  // namespace dnq_common::widgets::settings_dialog

namespace dnq_common::ui_state {

namespace {

using settings_dialog_tab = widgets::settings_dialog::SettingsDialogTab;

constexpr std::string_view kTarget = "dnq_common::ui_state";
// Marks our hook among the context's hooks.
constexpr ImGuiID kMemoryHookOwner = 0x444E514DU;  // "DNQM"

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

std::expected<float, std::string> read_f32(std::string_view key, const utils::JsonValue& value) {
    auto number = value.as_f64();
    // The number is read as a double and narrowed to float; the error message names the key.
    if (!number) return std::unexpected(fmt::format("`{}`: {}", key, number.error()));
    return static_cast<float>(*number);
}

std::expected<bool, std::string> read_bool(std::string_view key, const utils::JsonValue& value) {
    if (const bool* b = value.as_bool()) return *b;
    return std::unexpected(
        fmt::format("`{}`: expected a boolean, found {}", key, utils::json_type_name(value)));
}

template <class R>
std::expected<R, std::string> read_width_record(const utils::JsonObject& object) {
    // A record without a width field keeps the width its default construction gives it.
    R record;
    FieldReader fields(R::kTypeName);
    for (const auto& [key, value] : object) {
        if (key != "width") continue;  // other fields are skipped with their values
        // note is called only for the width key, so a second width is an error, while repeated
        // unknown keys are not.
        if (auto ok = fields.note(key); !ok) return std::unexpected(ok.error());
        auto width = read_f32(key, value);
        if (!width) return std::unexpected(width.error());
        record.width = *width;
    }
    return record;
}

}  // namespace

std::expected<void, std::string> FieldReader::note(std::string_view key) {
    for (const std::string& seen : seen_) {
        if (seen == key) {
            // The keys seen so far in this record are scanned one by one, and the message names
            // the record through record_.
            return std::unexpected(fmt::format("duplicate field `{}` in {}", key, record_));
        }
    }
    seen_.emplace_back(key);
    return {};
}

// ---- Records ----

std::string ExplorerPanelUiState::encode() const {
    // stored_float_json renders the number, and the doubled braces print as single ones because
    // fmt reads a single brace as a placeholder.
    return fmt::format(R"({{"width":{}}})", utils::stored_float_json(width));
}
std::expected<ExplorerPanelUiState, std::string> ExplorerPanelUiState::decode(
    const utils::JsonObject& o) {
    return read_width_record<ExplorerPanelUiState>(o);
}

std::string ImageToolPanelUiState::encode() const {
    return fmt::format(R"({{"width":{}}})", utils::stored_float_json(width));
}
std::expected<ImageToolPanelUiState, std::string> ImageToolPanelUiState::decode(
    const utils::JsonObject& o) {
    return read_width_record<ImageToolPanelUiState>(o);
}

std::string PageUiState::encode() const {
    // fmt prints a bool as true or false, which is valid JSON.
    return fmt::format(R"({{"show_settings":{}}})", show_settings);
}
std::expected<PageUiState, std::string> PageUiState::decode(const utils::JsonObject& o) {
    PageUiState record;
    FieldReader fields(kTypeName);
    for (const auto& [key, value] : o) {
        if (key != "show_settings") continue;
        if (auto ok = fields.note(key); !ok) return std::unexpected(ok.error());
        auto v = read_bool(key, value);
        if (!v) return std::unexpected(v.error());
        record.show_settings = *v;
    }
    return record;
}

std::string SettingsDialogUiState::encode() const {
    return fmt::format(R"({{"active_tab":{},"theme_is_dark":{}}})",
                       utils::json_quote(widgets::settings_dialog::enum_name(active_tab)),
                       theme_is_dark);
}
std::expected<SettingsDialogUiState, std::string> SettingsDialogUiState::decode(
    const utils::JsonObject& o) {
    SettingsDialogUiState record;
    FieldReader fields(kTypeName);
    for (const auto& [key, value] : o) {
        if (key == "active_tab") {
            if (auto ok = fields.note(key); !ok) return std::unexpected(ok.error());
            const std::string* name = value.as_string();
            // A value that is not a string, or any other name, fails the whole decode instead of
            // falling back to a default tab.
            if (name != nullptr && *name == "Appearance") {
                record.active_tab = settings_dialog_tab::Appearance;
            } else if (name != nullptr && *name == "Features") {
                record.active_tab = settings_dialog_tab::Features;
            } else {
                return std::unexpected("`active_tab`: expected one of `Appearance`, `Features`");
            }
        } else if (key == "theme_is_dark") {
            if (auto ok = fields.note(key); !ok) return std::unexpected(ok.error());
            auto v = read_bool(key, value);
            if (!v) return std::unexpected(v.error());
            record.theme_is_dark = *v;
        }
    }
    return record;
}

std::string HelpMenuUiState::encode() const {
    // The record has no fields, so it encodes as an empty object and decode ignores its input.
    return "{}";
}
std::expected<HelpMenuUiState, std::string> HelpMenuUiState::decode(const utils::JsonObject&) {
    return HelpMenuUiState{};
}

// ---- Memory ----

void UiMemory::warn_undecodable(std::string_view type, std::string_view error) {
    log().warn("Failed to deserialize {} from UI memory: {}", type, error);
}

std::string UiMemory::to_text() const {
    std::lock_guard lock(mutex_);
    std::string out = R"({"entries":[)";
    bool first = true;
    for (const auto& [key, entry] : entries_) {
        // A decoded entry is encoded again so that its current value is saved; an entry without a
        // decoded value keeps the text it was restored with.
        const std::string text = entry.decoded.has_value() && entry.encode != nullptr
                                     ? entry.encode(entry.decoded)
                                     : entry.text;
        if (!first) out += ',';
        first = false;
        // The record's own JSON is stored as a quoted string under value, which restore_from_text
        // reads back with as_string.
        out += fmt::format(R"({{"id":{},"type":{},"value":{}}})", key.first,
                           utils::json_quote(key.second), utils::json_quote(text));
    }
    out += "]}";
    return out;
}

void UiMemory::restore_from_text(std::string_view text) {
    // Entries are built apart from entries_ and swapped in under the lock at the end, so parsing
    // never holds the mutex; text that fails to parse leaves the memory empty.
    std::map<Key, Entry> restored;
    const auto fail = [](std::string_view why) {
        log().warn("Failed to restore the UI memory: {}", why);
    };
    auto tree = utils::parse_json_tree(text);
    const utils::JsonObject* root = tree ? tree->as_object() : nullptr;
    if (root == nullptr) {
        fail(tree ? std::string("expected an object") : tree.error());
    } else {
        for (const auto& [name, value] : *root) {
            if (name != "entries") continue;
            const auto* list = std::get_if<utils::JsonArray>(&value.value);
            if (list == nullptr) continue;
            for (const utils::JsonValue& item : *list) {
                const utils::JsonObject* fields = item.as_object();
                if (fields == nullptr) continue;
                std::optional<std::uint64_t> id;
                const std::string* type = nullptr;
                const std::string* stored = nullptr;
                for (const auto& [key, field] : *fields) {
                    if (key == "id") {
                        // An id above 32 bits counts as missing, because the key stores it as an
                        // ImGuiID.
                        if (auto v = field.as_u64(); v && *v <= 0xFFFFFFFFU) id = *v;
                    } else if (key == "type") {
                        type = field.as_string();
                    } else if (key == "value") {
                        stored = field.as_string();
                    }
                }
                // An entry the reader cannot place is dropped; the others stay.
                if (!id || type == nullptr || stored == nullptr) continue;
                // A later item with the same id and type replaces an earlier one.
                restored[Key{static_cast<ImGuiID>(*id), *type}] = Entry{*stored, {}, nullptr};
            }
        }
    }
    std::lock_guard lock(mutex_);
    entries_ = std::move(restored);
}

std::size_t UiMemory::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<std::string> UiMemory::stored_text(ImGuiID id, std::string_view type) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Key{id, std::string(type)});
    // Only text that has not been decoded is returned; once an entry holds a decoded value this
    // reports nothing.
    if (found == entries_.end() || found->second.decoded.has_value()) return std::nullopt;
    return found->second.text;
}

UiMemory& ui_memory(ImGuiContext* ctx) {
    IM_ASSERT(ctx != nullptr);
    for (const ImGuiContextHook& hook : ctx->Hooks) {
        // Matching both owner and hook type finds the memory attached by an earlier call, so
        // repeated calls return the same UiMemory for a context.
        if (hook.Owner == kMemoryHookOwner && hook.Type == ImGuiContextHookType_Shutdown) {
            return *static_cast<UiMemory*>(hook.UserData);
        }
    }
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Owner = kMemoryHookOwner;
    auto* memory = new UiMemory();  // freed by the hook when the context is destroyed
    hook.UserData = memory;
    // Runs when the context shuts down and deletes the memory, so a reference returned earlier
    // must not be used after that.
    hook.Callback = [](ImGuiContext*, ImGuiContextHook* self) {
        delete static_cast<UiMemory*>(self->UserData);
        self->UserData = nullptr;
    };
    ImGui::AddContextHook(ctx, &hook);
    return *memory;
}

}  // namespace dnq_common::ui_state
