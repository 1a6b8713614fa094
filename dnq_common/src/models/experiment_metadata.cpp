/*
 * Compares and hashes experiment metadata. Equality checks uuid, name and description, then
 * compares the optional workspace path by its components. The hash feeds the uuid bytes, then each
 * text followed by a 0xFF byte, then the workspace only when present.
 */
#include "dnq_common/models/experiment_metadata.hpp"

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

bool ExperimentMetadata::operator==(const ExperimentMetadata& other) const {
    if (uuid != other.uuid || name != other.name || description != other.description) return false;
    // Both absent counts as equal; one present and one absent never does.
    if (workspace.has_value() != other.workspace.has_value()) return false;
    return !workspace || utils::path_components_equal(*workspace, *other.workspace);
}

void ExperimentMetadata::hash(utils::HashSink& hasher) const {
    hasher.write(uuid.bytes);
    hasher.write_text(name);
    hasher.write_u8(0xFF);
    hasher.write_text(description);
    hasher.write_u8(0xFF);
    // An absent workspace feeds nothing at all, not even a presence word.
    if (workspace) utils::feed_path(hasher, *workspace);
}

}  // namespace dnq_common::models
