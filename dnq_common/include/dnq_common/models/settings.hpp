#pragma once
// Per-image and per-lane options, and the method enumerations.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dnq_common/models/record_fields.hpp"

namespace dnq_common::models {

enum class QuantificationMethod : std::uint8_t { ReferenceROIExtrapolation = 0 };

enum class BackgroundDetectionMethod : std::uint8_t {
    None = 0,
    AutoOtsuImage = 1,
    MedianPixelsAroundROITopAndBottom = 2,
};

/// Not stored: which table the intensity export writes.
enum class IntensityCalcMethod : std::uint8_t {
    AverageWoBackground = 0,
    SumWoBackground = 1,
    NormalizedWoBackground = 2,
};

struct ImageSettings {
    bool invert = true;
    QuantificationMethod quantification_method = QuantificationMethod::ReferenceROIExtrapolation;

    /// The quantification method has a single value, so it is always equal.
    bool operator==(const ImageSettings& other) const;

    static constexpr auto fields() {
        // The hash feed leaves the quantification method out.
        return std::tuple{field<&ImageSettings::invert>,
                          field<&ImageSettings::quantification_method, FieldUse::NotHashed>};
    }
};
static_assert(lists_every_field<ImageSettings>());
inline bool ImageSettings::operator==(const ImageSettings& other) const {
    return own_fields_equal(*this, other);
}

struct LaneSettings {
    bool is_open = true;
    BackgroundDetectionMethod background_detection_method =
        BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom;

    bool operator==(const LaneSettings& other) const;

    static constexpr auto fields() {
        return std::tuple{field<&LaneSettings::is_open>,
                          field<&LaneSettings::background_detection_method>};
    }
};
static_assert(lists_every_field<LaneSettings>());
inline bool LaneSettings::operator==(const LaneSettings& other) const {
    return own_fields_equal(*this, other);
}

/// The enumerator's own name, as files and debug texts write it.
std::string_view enum_name(QuantificationMethod value);
std::string_view enum_name(BackgroundDetectionMethod value);
std::string_view enum_name(IntensityCalcMethod value);

/// Debug text of the table choice: the enumerator's name.
std::string debug_text(IntensityCalcMethod value);

/// An optional feature of the program that can be switched on and off.
enum class Feature : std::uint8_t { AiBandDetection = 0 };

/// The feature's own name, as its stored form and debug text write it.
std::string_view enum_name(Feature value);

/// The process-wide feature switches. A feature without an entry counts as switched off.
struct GlobalAppSettings {
    std::unordered_map<Feature, bool> features;

    /// `AiBandDetection` switched on.
    static GlobalAppSettings defaults();

    bool operator==(const GlobalAppSettings&) const = default;
};

/// Debug text: `GlobalAppSettings { features: {AiBandDetection: true} }`, entries by name.
std::string debug_text(const GlobalAppSettings& settings);

/// Whether the feature is on now; false when the settings' lock is busy.
bool feature_enabled(Feature feature);

/// Switches the feature on or off; does nothing when the settings' lock is busy.
void set_feature_enabled(Feature feature, bool enabled);

/// The process-wide settings, held under their lock for as long as this object lives: for one
/// copy into the stored state or one replacement of the whole record.
class LockedGlobalAppSettings {
  public:
    GlobalAppSettings& settings() { return *settings_; }

  private:
    friend std::optional<LockedGlobalAppSettings> try_lock_global_app_settings();
    LockedGlobalAppSettings(std::unique_lock<std::mutex> lock, GlobalAppSettings& settings)
        : lock_(std::move(lock)), settings_(&settings) {}

    std::unique_lock<std::mutex> lock_;
    GlobalAppSettings* settings_;
};

/// The process-wide settings (built with the defaults on first use) if their lock is free
/// right now; empty when it is busy.
std::optional<LockedGlobalAppSettings> try_lock_global_app_settings();

}  // namespace dnq_common::models
