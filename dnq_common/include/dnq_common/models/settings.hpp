#pragma once
// Per-image and per-lane options, and the method enumerations.
#include <cstdint>
#include <string_view>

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

    bool operator==(const ImageSettings& other) const { return invert == other.invert; }
};

struct LaneSettings {
    bool is_open = true;
    BackgroundDetectionMethod background_detection_method =
        BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom;

    bool operator==(const LaneSettings&) const = default;
};

/// The enumerator's own name, as files and debug texts write it.
std::string_view enum_name(QuantificationMethod value);
std::string_view enum_name(BackgroundDetectionMethod value);
std::string_view enum_name(IntensityCalcMethod value);

/// Debug text of the table choice: the enumerator's name.
std::string debug_text(IntensityCalcMethod value);

}  // namespace dnq_common::models
