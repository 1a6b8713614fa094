#pragma once
// One image of the workspace: stored fields, then the run-time fields.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/image_processing/image_decoder.hpp"
#include "dnq_common/image_processing/image_processor.hpp"
#include "dnq_common/models/lane.hpp"
#include "dnq_common/models/record_fields.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/workspace_lock.hpp"
#include "dnq_common/utils/hasher.hpp"

namespace dnq_common::models {

/// Run-time load state of an image.
enum class ImageLoadState : std::uint8_t { NotTried = 0, Loading = 1, Loaded = 2, Failed = 3 };

class ImageData {
  public:
    // Stored fields.
    std::string name = "Unnamed";
    std::filesystem::path rel_path;
    /// Owned full copy of the loading-control image. Held by pointer only because the record
    /// contains itself; copying an ImageData copies it deeply.
    std::unique_ptr<ImageData> associated_control_image;
    ImageSettings settings;
    std::vector<Lane> lanes;

    // Run-time fields, never written to the file and never fed to the hash.
    std::optional<std::filesystem::path> base_path;
    std::optional<image_processing::ImageProcessor> processor;
    ImageLoadState load_state = ImageLoadState::NotTried;
    bool roi_width_parity = false;
    bool roi_height_parity = false;

    ImageData() = default;
    ImageData(const ImageData& other);
    ImageData& operator=(const ImageData& other);
    ImageData(ImageData&&) noexcept = default;
    ImageData& operator=(ImageData&&) noexcept = default;
    ~ImageData();

    /// Deep copy (the control copy recursively; decoded pixels are immutable and shared).
    ImageData clone() const { return *this; }

    /// Field-by-field equality in declaration order, run-time fields included; paths by
    /// components, floats by value.
    bool operator==(const ImageData& other) const;

    /// Feeds the stored fields to `hasher`.
    void hash(utils::HashSink& hasher) const;

    static constexpr auto fields() {
        return std::tuple{
            field<&ImageData::name>,
            field<&ImageData::rel_path>,
            field<&ImageData::associated_control_image>,
            field<&ImageData::settings>,
            field<&ImageData::lanes>,
            field<&ImageData::base_path, FieldUse::NotHashed>,
            field<&ImageData::processor, FieldUse::Decoded>,
            field<&ImageData::load_state, FieldUse::Decoded>,
            field<&ImageData::roi_width_parity, FieldUse::NotHashed>,
            field<&ImageData::roi_height_parity, FieldUse::NotHashed>,
        };
    }

    // Workspace scan (workspace.cpp).
    /// A new image for the file `base`/`rel`, not yet decoded; fails when the file is missing.
    static std::expected<ImageData, image_processing::ImageError> create_from(
        const std::filesystem::path& base, const std::filesystem::path& rel);
    // Loading (image_data.cpp).
    /// Decodes the image while `load_state` is NotTried; the outcome is `load_state` and
    /// `processor`. An image of the open workspace is read through `workspace_folder`, the
    /// folder that was opened, as saves are, even when its path now names another folder.
    void try_load_image(const platform::OpenFolder* workspace_folder = nullptr);

    // ROI placement (roi_placement.cpp).
    /// Adds one ROI sized like the existing ones, re-sorting the lanes by x; drops it with a
    /// warning when the image has no pixels.
    void add_region(Region region);
    /// `add_region` for each, in list order.
    void add_regions(std::vector<Region> regions);
    /// Moves the element at `index` into its place by x; `index` must be valid.
    static std::vector<Region> sort_roi(std::vector<Region> rois, std::size_t index);
    /// Gives every ROI the width (height) v, bounded by the image.
    void update_roi_width(std::uint32_t v);
    void update_roi_height(std::uint32_t v);
    /// Replaces the control copy with a deep copy of `control`, or clears it.
    void update_loading_control(const ImageData* control);

    // Band detection (roi_detection.cpp).
    /// A copy of `reference` followed by one proposed ROI per lane found right of it, in
    /// increasing x, gaps backfilled; empty when the image is not loaded.
    std::vector<Region> roi_detection(const Region& reference) const;
    /// The first steps of `roi_detection`: a copy of `reference` followed by one ROI per lane
    /// column found in its row, in increasing x, before strays are dropped and gaps backfilled;
    /// empty when the image is not loaded.
    std::vector<Region> lane_proposals(const Region& reference) const;

    // Quantification (quantification.cpp).
    /// Recomputes every lane's background threshold and intensity in place: the measurement
    /// from the pixels, then the factors. Without pixels nothing changes.
    void calc_intensities();
    /// Measures every lane with a ROI from the pixels (threshold, sums), leaving the factors
    /// empty; false, changing nothing, when the image has no pixels.
    bool measure_intensities();
    /// The loading-control factors from the control copy's stored raw sums and the
    /// internal-control lists from the control lanes' stored sums, for every lane with a
    /// measurement. Needs no pixels, so an image that is not shown is kept up to date too.
    void normalize_intensities();
    /// Why `control` cannot serve as this image's loading control, in words naming both
    /// ("B has 3 lanes and A has 4"); nothing when it can: as many lanes, and a ROI in exactly
    /// the lanes where this image has one.
    std::optional<std::string> loading_control_mismatch(const ImageData& control) const;
    /// Whether `control` can serve as this image's loading control (the test of
    /// `loading_control_mismatch`, without the words).
    bool loading_control_fits(const ImageData& control) const;
    /// Whether the image has a control copy and it can serve as its loading control.
    bool loading_control_applies() const;

    // Tables (audit_table.cpp).
    /// The per-lane audit table of every intermediate value; cannot fail.
    std::string to_audit_csv() const;
};

// ImageData is no aggregate, so its list is checked by size: a new field changes it unless it
// fits in the padding at the end.
static_assert(sizeof(ImageData) == listed_layout_size<ImageData>());

/// True when `same_level` holds for each pair of images down both control-copy chains and the
/// chains are equally long; walked in a loop, so a long chain does not recurse.
template <typename SameLevel>
bool control_chains_equal(const ImageData& first_a, const ImageData& first_b,
                          SameLevel same_level) {
    const ImageData* a = &first_a;
    const ImageData* b = &first_b;
    while (true) {
        if (!same_level(*a, *b)) return false;
        const bool a_control = a->associated_control_image != nullptr;
        if (a_control != (b->associated_control_image != nullptr)) return false;
        if (!a_control) return true;
        a = a->associated_control_image.get();
        b = b->associated_control_image.get();
    }
}

}  // namespace dnq_common::models
