// The stored form of the application state under the store key "app": one JSON object with
// the keys current_experiment_metadata, stats and settings, in that order.
#include <fmt/format.h>

#include <string>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/utils/json_tree.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

namespace {

using utils::JsonObject;
using utils::JsonValue;

// Same target as the app model's own logger, so stored-state messages appear under the app's name.
constexpr std::string_view kTarget = "dnq_common::models::app";

spdlog::logger& log() {
    return platform::logging::logger(kTarget);
}

// Writes the metadata record with keys uuid, name, description and workspace, in that order. Name,
// description and workspace path are checked for valid UTF-8 first, and any failure makes the
// whole serialize fail. A missing workspace is written as JSON null, which read_metadata turns
// back into no workspace.
std::expected<std::string, utils::Error> metadata_json(const ExperimentMetadata& metadata) {
    for (const std::string* text : {&metadata.name, &metadata.description}) {
        if (!utils::is_valid_utf8(*text)) {
            return std::unexpected(utils::Error{utils::ErrorKind::InvalidData,
                                                "experiment name or description is not UTF-8"});
        }
    }
    std::string workspace = "null";
    if (metadata.workspace) {
        const std::string path = metadata.workspace->string();
        if (!utils::is_valid_utf8(path)) {
            return std::unexpected(utils::Error{utils::ErrorKind::InvalidData,
                                                "path contains invalid UTF-8 characters"});
        }
        workspace = utils::json_quote(path);
    }
    return fmt::format(R"({{"uuid":{},"name":{},"description":{},"workspace":{}}})",
                       utils::json_quote(metadata.uuid.to_string()),
                       utils::json_quote(metadata.name), utils::json_quote(metadata.description),
                       workspace);
}

// Writes runtime_hrs as year_runtime_hrs computed at now, through stored_float_json, while
// read_stats loads the stored number straight into runtime_hrs; the counters are written as plain
// integers.
std::string stats_json(const AppStats& stats, AppStats::TimePoint now) {
    return fmt::format(
        R"({{"last_start_year":{},"runtime_hrs":{},"new_experiment_count":{},"new_image_count":{},"opened_experiment_count":{},"opened_image_count":{}}})",
        stats.last_start_year, utils::stored_float_json(stats.year_runtime_hrs(now)),
        stats.new_experiment_count, stats.new_image_count, stats.opened_experiment_count,
        stats.opened_image_count);
}

// Writes only the features present in the map, so an empty map gives {"features":{}};
// read_settings clears its defaults when it reads that, so the round trip keeps the map empty.
std::string settings_json(const GlobalAppSettings& settings) {
    std::string features;
    // One feature exists; walking the enumeration keeps the output order fixed.
    for (Feature feature : {Feature::AiBandDetection}) {
        auto found = settings.features.find(feature);
        // A feature absent from the map is left out rather than written as false, so absence and
        // false stay distinct after a reload.
        if (found == settings.features.end()) continue;
        // A comma goes before every entry but the first.
        if (!features.empty()) features += ',';
        features += fmt::format("{}:{}", utils::json_quote(enum_name(feature)),
                                found->second ? "true" : "false");
    }
    return fmt::format(R"({{"features":{{{}}}}})", features);
}

using ReadResult = std::expected<void, std::string>;

// The error text names the record that was expected and the JSON type that was found.
std::expected<const JsonObject*, std::string> expect_object(const JsonValue& value,
                                                            std::string_view record) {
    if (const auto* object = value.as_object()) return object;
    return std::unexpected(
        fmt::format("expected {} record, found {}", record, utils::json_type_name(value)));
}

// Notes a key of a record whose keys may each come once.
ReadResult note_once(std::vector<std::string_view>& seen, std::string_view key,
                     std::string_view record) {
    // Linear search over the keys seen so far. The views point into the parsed document, which
    // outlives this vector.
    for (std::string_view k : seen) {
        if (k == key)
            return std::unexpected(fmt::format("duplicate field `{}` in {}", key, record));
    }
    seen.push_back(key);
    return {};
}

// Starts from AppStats(now), so a key that is left out keeps the value that constructor gives.
// Every key, known or not, passes the duplicate check before its name is tested. A repeated
// unknown key therefore fails the record, while a single unknown key is ignored.
std::expected<AppStats, std::string> read_stats(const JsonValue& value, AppStats::TimePoint now) {
    auto object = expect_object(value, "AppStats");
    if (!object) return std::unexpected(object.error());
    AppStats stats(now);
    std::vector<std::string_view> seen;
    for (const auto& [key, field] : **object) {
        if (auto once = note_once(seen, key, "AppStats"); !once)
            return std::unexpected(once.error());
        // Shared reader for the four unsigned counters; any error from as_u64 fails the record,
        // with the key named in front of it.
        auto counter = [&](std::uint64_t& target) -> ReadResult {
            auto v = field.as_u64();
            if (!v) return std::unexpected(fmt::format("`{}`: {}", key, v.error()));
            target = *v;
            return {};
        };
        // Starts as success, so the branches that return early and any unknown key pass the check
        // below.
        ReadResult ok;
        if (key == "last_start_year") {
            auto v = field.as_i32();
            if (!v) return std::unexpected(fmt::format("`{}`: {}", key, v.error()));
            stats.last_start_year = *v;
        } else if (key == "runtime_hrs") {
            auto v = field.as_f64();
            if (!v) return std::unexpected(fmt::format("`{}`: {}", key, v.error()));
            stats.runtime_hrs = *v;
        } else if (key == "new_experiment_count") {
            ok = counter(stats.new_experiment_count);
        } else if (key == "new_image_count") {
            ok = counter(stats.new_image_count);
        } else if (key == "opened_experiment_count") {
            ok = counter(stats.opened_experiment_count);
        } else if (key == "opened_image_count") {
            ok = counter(stats.opened_image_count);
        }
        if (!ok) return std::unexpected(ok.error());
    }
    return stats;
}

// Starts from the defaults. Keys other than features are skipped before the duplicate check, so
// only a repeated features key fails the record.
std::expected<GlobalAppSettings, std::string> read_settings(const JsonValue& value) {
    auto object = expect_object(value, "GlobalAppSettings");
    if (!object) return std::unexpected(object.error());
    GlobalAppSettings settings = GlobalAppSettings::defaults();
    std::vector<std::string_view> seen;
    for (const auto& [key, field] : **object) {
        if (key != "features") continue;
        if (auto once = note_once(seen, key, "GlobalAppSettings"); !once) {
            return std::unexpected(once.error());
        }
        auto map = expect_object(field, "features map");
        if (!map) return std::unexpected(map.error());
        // A features map replaces the defaults entirely: {} leaves no feature set, and a feature
        // missing from the map is absent rather than false.
        settings.features.clear();
        for (const auto& [name, enabled] : **map) {
            // Any name other than AiBandDetection's fails the whole read instead of being skipped.
            if (name != enum_name(Feature::AiBandDetection)) {
                return std::unexpected(fmt::format("unknown variant `{}`, expected `{}`", name,
                                                   enum_name(Feature::AiBandDetection)));
            }
            const bool* on = enabled.as_bool();
            if (on == nullptr) {
                return std::unexpected(fmt::format("feature `{}`: expected a boolean, found {}",
                                                   name, utils::json_type_name(enabled)));
            }
            // A feature given twice keeps the later value.
            settings.features[Feature::AiBandDetection] = *on;
        }
    }
    return settings;
}

// JSON null stands for no current experiment and gives an empty optional. An object gives metadata
// built on a default ExperimentMetadata, so a key that is left out keeps its default.
std::expected<std::optional<ExperimentMetadata>, std::string> read_metadata(
    const JsonValue& value) {
    if (value.is_null()) return std::optional<ExperimentMetadata>{};
    auto object = expect_object(value, "ExperimentMetadata");
    if (!object) return std::unexpected(object.error());
    ExperimentMetadata metadata;
    std::vector<std::string_view> seen;
    for (const auto& [key, field] : **object) {
        const bool known =
            key == "uuid" || key == "name" || key == "description" || key == "workspace";
        // Unknown keys are skipped before the duplicate check, unlike in read_stats.
        if (!known) continue;
        if (auto once = note_once(seen, key, "ExperimentMetadata"); !once) {
            return std::unexpected(once.error());
        }
        // Only workspace may be null; null under any other key fails at the string check below.
        if (key == "workspace" && field.is_null()) {
            metadata.workspace.reset();
            continue;
        }
        const std::string* text = field.as_string();
        if (text == nullptr) {
            return std::unexpected(fmt::format("`{}`: expected a string, found {}", key,
                                               utils::json_type_name(field)));
        }
        if (key == "uuid") {
            // A text that Uuid::parse rejects fails the record, with the parser's reason appended.
            auto uuid = Uuid::parse(*text);
            if (!uuid) return std::unexpected(fmt::format("`uuid`: {}", uuid.error()));
            metadata.uuid = *uuid;
        } else if (key == "name") {
            metadata.name = *text;
        } else if (key == "description") {
            metadata.description = *text;
        } else {
            metadata.workspace = std::filesystem::path(*text);
        }
    }
    return std::optional<ExperimentMetadata>(std::move(metadata));
}

}  // namespace

// Builds the record in the stored key order. Only the metadata can make it fail. When the settings
// lock is not obtained, defaults are written in its place with a warning, so the stored
// preferences can be overwritten by defaults.
std::expected<std::string, utils::Error> AppState::serialize() const {
    std::string metadata = "null";
    if (current_experiment_metadata) {
        auto text = metadata_json(*current_experiment_metadata);
        if (!text) return std::unexpected(text.error());
        metadata = std::move(*text);
    }
    std::string settings;
    if (auto locked = try_lock_global_app_settings()) {
        settings = settings_json(locked->settings());
    } else {
        log().warn(
            "Failed to acquire lock on app settings, serializing default. Preferences may be "
            "lost.");
        settings = settings_json(GlobalAppSettings::defaults());
    }
    // Stats are stamped with the current clock, so runtime_hrs reflects the time of this call.
    return fmt::format(R"({{"current_experiment_metadata":{},"stats":{},"settings":{}}})", metadata,
                       stats_json(stats, clock()), settings);
}

// Parses the whole text and reads each known record into a slot. It then installs the settings
// globally and puts the stats and metadata into a fresh AppState; unknown top-level keys are
// ignored.
std::expected<AppState, utils::Error> AppState::deserialize(std::string_view text) {
    // Logs the detailed reason but returns one generic InvalidData error, so a caller sees only
    // that the read failed.
    const auto fail = [](const std::string& reason) -> std::expected<AppState, utils::Error> {
        log().error("Failed to deserialize AppState: {}", reason);
        return std::unexpected(
            utils::Error{utils::ErrorKind::InvalidData, "Failed to deserialize AppState"});
    };
    // A fault after the record is only checked once the settings read are in force.
    auto document = utils::parse_json_document(text);
    if (!document) return fail(document.error());
    auto object = expect_object(document->root, "AppState");
    if (!object) return fail(object.error());

    AppState state;
    // The nested optional separates a missing key from a stored null. With the key missing, the
    // outer optional is empty and the state keeps its default metadata. With a stored null, the
    // inner optional is empty and there is no experiment.
    std::optional<std::optional<ExperimentMetadata>> metadata_slot;
    std::optional<AppStats> stats_slot;
    std::optional<GlobalAppSettings> settings_slot;
    // A key that comes again replaces what was read before.
    for (const auto& [key, value] : **object) {
        if (key == "current_experiment_metadata") {
            auto metadata = read_metadata(value);
            if (!metadata) return fail(metadata.error());
            metadata_slot = std::move(*metadata);
        } else if (key == "stats") {
            // Stats are read against the new state's clock, which also gives the start point used
            // for a fresh AppStats.
            auto stats = read_stats(value, state.clock());
            if (!stats) return fail(stats.error());
            stats_slot = std::move(*stats);
        } else if (key == "settings") {
            auto settings = read_settings(value);
            if (!settings) return fail(settings.error());
            settings_slot = std::move(*settings);
        }
    }

    log().debug(
        "Deserializing AppState with settings: {}",
        settings_slot ? fmt::format("Some({})", debug_text(*settings_slot)) : std::string("None"));
    // With no settings record the defaults are installed, replacing whatever the global settings
    // held.
    GlobalAppSettings restored =
        settings_slot ? std::move(*settings_slot) : GlobalAppSettings::defaults();
    // If the lock is not obtained, the restored settings are dropped without a log line, and the
    // global settings keep their current values.
    if (auto locked = try_lock_global_app_settings()) {
        log().debug("Updating global app settings: {}", debug_text(restored));
        locked->settings() = std::move(restored);
    }

    // With no stats record, the stats start fresh from the current time.
    state.stats = stats_slot ? std::move(*stats_slot) : AppStats(state.clock());
    if (metadata_slot) state.current_experiment_metadata = std::move(*metadata_slot);
    // Text after the record fails the read, but the settings restored above stay in force.
    if (document->fault_after_root) return fail(*document->fault_after_root);
    return state;
}

}  // namespace dnq_common::models
