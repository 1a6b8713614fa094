#pragma once

namespace dnq_common::models {

/// Record without fields, kept for the file's layout.
struct Analysis {
    bool operator==(const Analysis&) const = default;
};

}  // namespace dnq_common::models
