// The process-wide feature switches and their lock, which is only ever tried.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dnq_common/models/settings.hpp"

namespace dnq_common::models {
namespace {

// GLOBAL_APP_SETTINGS: the one record and the lock over all of it.
struct GlobalSettingsSlot {
    std::mutex lock;
    GlobalAppSettings settings = GlobalAppSettings::defaults();
};

// Built at first use, by whichever operation touches the settings first; never dropped.
GlobalSettingsSlot& global_settings() {
    static GlobalSettingsSlot slot;
    return slot;
}

}  // namespace

std::string_view enum_name(Feature value) {
    switch (value) {
        case Feature::AiBandDetection:
            return "AiBandDetection";
    }
    return "AiBandDetection";
}

GlobalAppSettings GlobalAppSettings::defaults() {
    GlobalAppSettings settings;
    settings.features.emplace(Feature::AiBandDetection, true);
    return settings;
}

std::string debug_text(const GlobalAppSettings& settings) {
    // The map has no order; entries are listed by name so the text is stable.
    std::vector<std::pair<std::string_view, bool>> entries;
    entries.reserve(settings.features.size());
    for (const auto& [feature, enabled] : settings.features) {
        entries.emplace_back(enum_name(feature), enabled);
    }
    std::sort(entries.begin(), entries.end());
    std::string text = "GlobalAppSettings { features: {";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) text += ", ";
        text += entries[i].first;
        text += entries[i].second ? ": true" : ": false";
    }
    text += "} }";
    return text;
}

std::optional<LockedGlobalAppSettings> try_lock_global_app_settings() {
    GlobalSettingsSlot& slot = global_settings();
    std::unique_lock lock(slot.lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return LockedGlobalAppSettings(std::move(lock), slot.settings);
}

bool feature_enabled(Feature feature) {
    auto locked = try_lock_global_app_settings();
    if (!locked) return false;  // a busy lock reads as switched off
    const auto& features = locked->settings().features;
    const auto entry = features.find(feature);
    return entry != features.end() && entry->second;
}

void set_feature_enabled(Feature feature, bool enabled) {
    auto locked = try_lock_global_app_settings();
    if (!locked) return;  // a busy lock skips the change, silently
    locked->settings().features.insert_or_assign(feature, enabled);
}

}  // namespace dnq_common::models
