#include "dnq_common/models/experiment.hpp"

#include <fmt/format.h>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

bool Experiment::operator==(const Experiment& other) const {
    if (!(current_tab == other.current_tab)) return false;
    if (!(metadata == other.metadata)) return false;
    if (!(design == other.design) || !(data == other.data) || !(analysis == other.analysis))
        return false;
    if (state_file.has_value() != other.state_file.has_value()) return false;
    return !state_file || utils::path_components_equal(*state_file, *other.state_file);
}

bool Experiment::eq(const std::optional<Experiment>& a, const std::optional<Experiment>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

void Experiment::hash(utils::HashSink& hasher) const {
    metadata.hash(hasher);
    hasher.write_u64(current_tab.ind);
    hasher.write_u64(static_cast<std::uint64_t>(current_tab.category));
    hasher.write_u64(current_tab.last_ind);
    hasher.write_u64(static_cast<std::uint64_t>(current_tab.last_category));
    hasher.write_u64(data.images.size());
    for (const ImageData& image : data.images) image.hash(hasher);
}

std::string debug(const ReadError& error) {
    return fmt::format("Error({:?}, line: {}, column: {})", error.message, error.line, error.column);
}

}  // namespace dnq_common::models
