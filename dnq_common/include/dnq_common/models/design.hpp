#pragma once

namespace dnq_common::models {

/// Record without fields, kept for the file's layout.
struct Design {
    bool operator==(const Design&) const = default;
};

}  // namespace dnq_common::models
