/*
 * Turns each quantification, background detection and intensity calculation setting into its name
 * as text, and debug_text gives the intensity method's name as an owned string.
 */
#include "dnq_common/models/settings.hpp"

#include <string>

namespace dnq_common::models {

std::string_view enum_name(QuantificationMethod value) {
    switch (value) {
        case QuantificationMethod::ReferenceROIExtrapolation:
            return "ReferenceROIExtrapolation";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer; it gets
    // the sole method's name.
    return "ReferenceROIExtrapolation";
}

std::string_view enum_name(BackgroundDetectionMethod value) {
    switch (value) {
        case BackgroundDetectionMethod::None:
            return "None";
        case BackgroundDetectionMethod::AutoOtsuImage:
            return "AutoOtsuImage";
        case BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom:
            return "MedianPixelsAroundROITopAndBottom";
    }
    // A value outside the enumeration is named None.
    return "None";
}

std::string_view enum_name(IntensityCalcMethod value) {
    switch (value) {
        case IntensityCalcMethod::AverageWoBackground:
            return "AverageWoBackground";
        case IntensityCalcMethod::SumWoBackground:
            return "SumWoBackground";
        case IntensityCalcMethod::NormalizedWoBackground:
            return "NormalizedWoBackground";
    }
    // A value outside the enumeration is named AverageWoBackground.
    return "AverageWoBackground";
}

std::string debug_text(IntensityCalcMethod value) {
    return std::string(enum_name(value));
}

}  // namespace dnq_common::models
