/*
 * Names each tab category as text, one case per category.
 */
#include "dnq_common/models/tab.hpp"

namespace dnq_common::models {

std::string_view enum_name(TabCategory value) {
    switch (value) {
        case TabCategory::Metadata:
            return "Metadata";
        case TabCategory::Design:
            return "Design";
        case TabCategory::Data:
            return "Data";
        case TabCategory::Analysis:
            return "Analysis";
        case TabCategory::Settings:
            return "Settings";
    }
    // A value cast from outside the enumeration is named Metadata, like the first case.
    return "Metadata";
}

}  // namespace dnq_common::models
