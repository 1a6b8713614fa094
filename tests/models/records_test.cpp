/*
 * Checks the image and experiment records through their public operations: the exact bytes each
 * record's hash feeds, equality, deep copies, which fields the hash leaves out, how paths and
 * floating values compare and feed, and the debug text. RecordingSink captures the feed, so tests
 * compare byte strings built with hex, while hash_of runs the same feed through SipHasher13 when a
 * test only needs to know whether the hash moved. rich_experiment and lane_with_roi build shared
 * fixtures. Each test clones a fixture and changes one thing in the clone, so each expectation
 * isolates one field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/image_data.hpp"
#include "dnq_common/models/log_file_info.hpp"
#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/models/tab.hpp"

namespace dnq_common::models {
namespace {

using image_processing::DecodedImage;
using image_processing::ImageProcessor;
using image_processing::SampleLayout;

// A float field's behaviour differs from plain numbers at these values: NaN is unequal to itself
// under ==, and negative infinity is what an absent loading factor feeds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps every byte fed, in order.
class RecordingSink final : public utils::HashSink {
  public:
    // Each write appends, so the expected feed can be built from separate pieces joined in order
    // and compared in one go.
    std::string bytes;
    void write(std::span<const std::uint8_t> data) override {
        bytes.append(data.begin(), data.end());
    }
};

// Returns the whole feed of any record with a hash(sink) method, so tests can compare exact byte
// sequences rather than only a 64-bit result.
template <typename Record>
std::string feed_of(const Record& record) {
    RecordingSink sink;
    record.hash(sink);
    return sink.bytes;
}

// The same feed run through SipHasher13, for tests that only ask whether the hash moved.
template <typename Record>
std::uint64_t hash_of(const Record& record) {
    utils::SipHasher13 hasher;
    record.hash(hasher);
    return hasher.finish();
}

// "61 62 ff" -> the three bytes; spaces are ignored.
std::string hex(std::string_view text) {
    std::string bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        // Expects digits and lowercase a to f, which is how every expected string here is written.
        const int v = c <= '9' ? c - '0' : c - 'a' + 10;
        // The first digit of a pair waits in high and the second completes the byte, so "ff" gives
        // 15 * 16 + 15 = 255. An odd trailing digit is dropped.
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// The bytes run first, first + 1, up to first + 15, so uuid_from(0) is 00 01 ... 0f, as in the id
// line of the first feed test, and uuid_from(0xa0) is a0 ... af.
Uuid uuid_from(std::uint8_t first) {
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(first + i);
    return uuid;
}

// Only x and the internal factors vary between calls, so lanes built here differ in exactly those.
// The loading factor is present (0.5) and the adjusted list holds one entry (0.25).
Lane lane_with_roi(std::uint32_t x, std::vector<double> internal_factors) {
    Lane lane;
    Region roi;
    roi.x = x;
    roi.y = 2;
    roi.width = 3;
    roi.height = 4;
    Intensity intensity;
    intensity.raw_summed = 5;
    intensity.background = 6;
    intensity.pixel_count = 7;
    intensity.loading_factor = 0.5;
    intensity.internal_factors = std::move(internal_factors);
    intensity.loading_adjusted_internal_factors = {0.25};
    roi.intensity = intensity;
    lane.roi = roi;
    return lane;
}

// A 2x1 8-bit grey image, built with true as the second argument. Tests assign it to processor to
// make an image loaded, which is a run-time change the feed ignores.
ImageProcessor small_processor() {
    DecodedImage image;
    image.layout = SampleLayout::Luma8;
    image.width = 2;
    image.height = 1;
    image.samples = std::vector<std::uint8_t>{10, 20};
    return ImageProcessor(std::move(image), true);
}

// An experiment with every kind of field set: two images, lanes with ROIs and intensities,
// a control copy, one loaded image and a state file.
Experiment rich_experiment() {
    Experiment experiment;
    experiment.metadata.name = "Blot series";
    experiment.metadata.description = "three gels";
    experiment.metadata.workspace = "/data/blots";
    experiment.current_tab = {1, TabCategory::Data, 0, TabCategory::Metadata};
    experiment.state_file = "/data/blots/e.dnq";

    ImageData control;
    control.name = "control.png";
    control.rel_path = "control.png";
    control.lanes = {lane_with_roi(10, {1.0}), lane_with_roi(40, {2.0})};

    ImageData first;
    first.name = "gel1.tif";
    first.rel_path = "gels/gel1.tif";
    // The second lane is default and has no ROI, which gives the "roi added" change below
    // something to add.
    first.lanes = {lane_with_roi(1, {1.0, 1.5}), Lane{}};
    first.lanes[0].is_control = true;
    // The control copy is made from control, and control itself is pushed later as the second
    // image, so the experiment holds two equal but separate controls.
    first.associated_control_image = std::make_unique<ImageData>(control);
    first.base_path = "/data/blots";
    first.processor = small_processor();
    first.load_state = ImageLoadState::Loaded;

    experiment.data.images.push_back(std::move(first));
    experiment.data.images.push_back(control);
    return experiment;
}

// Returns a reference into the first image's first lane, so tests can edit the factors in place.
// It needs roi and intensity to be present, which rich_experiment provides with the factors [1.0,
// 1.5].
std::vector<double>& first_factors(Experiment& experiment) {
    return experiment.data.images[0].lanes[0].roi->intensity->internal_factors;
}

TEST(ImageDataHash, FeedsTheStoredFieldsByteForByte) {
    ImageData image;
    image.name = "ab";
    image.rel_path = "x/y";
    Lane lane;
    Region roi;
    roi.id = uuid_from(0);
    roi.x = 1;
    roi.y = 2;
    roi.width = 3;
    roi.height = 4;
    Intensity intensity;
    intensity.raw_summed = 5;
    intensity.background = 6;
    intensity.pixel_count = 7;
    intensity.internal_factors = {1.0};
    roi.intensity = intensity;
    lane.roi = roi;
    image.lanes.push_back(lane);
    // Run-time fields are not fed.
    image.base_path = "/somewhere";
    image.processor = small_processor();
    image.load_state = ImageLoadState::Loaded;
    image.roi_width_parity = true;

    // Worked by hand from the feed rule; the path word rotr(rotr(0 + 1, 2) + 1, 2) is
    // 0x5000000000000000, and 1.0 is the IEEE pattern 0x3FF0000000000000.
    const std::string expected =
        hex("61 62 ff"                                         // name "ab", 0xFF
            "78 79 00 00 00 00 00 00 00 50"                    // rel_path x/y: "x", "y", word
            "00 00 00 00 00 00 00 00"                          // no control copy
            "01"                                               // invert
            "01 00 00 00 00 00 00 00"                          // one lane
            "00 01"                                            // is_control, is_open
            "02 00 00 00 00 00 00 00"                          // MedianPixelsAroundROITopAndBottom
            "00 00 00 00"                                      // background_threshold
            "01 00 00 00 00 00 00 00"                          // roi present
            "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"  // id
            "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"  // x, y, width, height
            "01 00 00 00 00 00 00 00"                          // intensity present
            "05 00 00 00 06 00 00 00 07 00 00 00"  // raw_summed, background, pixel_count
            "00 00 00 00 00 00 f0 ff"              // absent loading factor: -inf
            "01 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"  // internal_factors [1.0]
            "00 00 00 00 00 00 00 00");  // loading_adjusted_internal_factors []
    // The words are little-endian, so a count of one is 01 followed by seven zero bytes. Any
    // change to field order, word width or byte order breaks this exact match.
    EXPECT_EQ(feed_of(image), expected);
}

// The control copy is fed in full, including its own empty path word, its control presence word
// and its invert byte, before the outer image's invert and lanes. Setting its invert to false
// makes that byte (00) tell it apart from the outer 01.
TEST(ImageDataHash, FeedsTheControlCopyAfterItsPresenceWord) {
    ImageData control;
    control.name = "c";
    control.settings.invert = false;
    ImageData image;
    image.name = "i";
    image.rel_path = "i";
    image.associated_control_image = std::make_unique<ImageData>(control);

    const std::string expected =
        hex("69 ff"                       // name "i"
            "69 00 00 00 00 00 00 00 40"  // rel_path "i": word rotr(1, 2)
            "01 00 00 00 00 00 00 00"     // control copy present
            "63 ff"                       //   its name "c"
            "00 00 00 00 00 00 00 00"     //   empty rel_path: the word 0 only
            "00 00 00 00 00 00 00 00"     //   no control copy of its own
            "00"                          //   invert false
            "00 00 00 00 00 00 00 00"     //   no lanes
            "01"                          // invert
            "00 00 00 00 00 00 00 00");   // no lanes
    EXPECT_EQ(feed_of(image), expected);
}

// Files from elsewhere may nest control copies very deeply; copying, comparing, hashing and
// dropping such a chain must not exhaust the stack.
TEST(ImageDataHash, DeepControlChainsCopyCompareHashAndDropWithoutRecursion) {
    // Each level is a separate heap object linked by unique_ptr. The loop walks down with a raw
    // pointer, so building the chain needs no recursion.
    constexpr int kDepth = 200000;
    ImageData image;
    ImageData* level = &image;
    for (int i = 0; i < kDepth; ++i) {
        level->name = "level";
        level->associated_control_image = std::make_unique<ImageData>();
        level = level->associated_control_image.get();
    }
    level->name = "bottom";

    // Both chains have 200001 levels, and equality and hash_of must finish on each of them.
    ImageData copy = image.clone();
    EXPECT_TRUE(copy == image);
    EXPECT_EQ(hash_of(copy), hash_of(image));

    // A change at the bottom of the chain is seen by equality and by the hash.
    ImageData* bottom = &copy;
    while (bottom->associated_control_image) bottom = bottom->associated_control_image.get();
    // Only the last of the 200001 names differs, so equality and the hash can only tell the chains
    // apart by reaching the bottom.
    bottom->name = "changed";
    EXPECT_FALSE(copy == image);
    EXPECT_NE(hash_of(copy), hash_of(image));
}

// The state file is set here but appears in none of the expected feeds below.
TEST(ExperimentHash, FeedsMetadataTabAndImages) {
    Experiment experiment;
    experiment.metadata.uuid = uuid_from(0xa0);
    experiment.metadata.name = "N";
    experiment.current_tab = {1, TabCategory::Data, 3, TabCategory::Settings};
    experiment.state_file = "/not/fed.dnq";

    const std::string metadata =
        hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"  // uuid
            "4e ff"                                            // name "N"
            "ff");                                             // empty description
    const std::string tab_and_count =
        hex("01 00 00 00 00 00 00 00"    // ind
            "02 00 00 00 00 00 00 00"    // category Data
            "03 00 00 00 00 00 00 00"    // last_ind
            "04 00 00 00 00 00 00 00"    // last_category Settings
            "00 00 00 00 00 00 00 00");  // no images
    EXPECT_EQ(feed_of(experiment), metadata + tab_and_count) << "absent workspace feeds nothing";

    experiment.metadata.workspace = "";
    EXPECT_EQ(feed_of(experiment), metadata + hex("00 00 00 00 00 00 00 00") + tab_and_count)
        << "an empty workspace feeds only its final word";

    experiment.metadata.workspace = "/w";
    // The root adds no piece. Only "w" (0x77) is fed, then the word rotr(1, 2) =
    // 0x4000000000000000, the same as for the one-piece path "i".
    EXPECT_EQ(feed_of(experiment), metadata + hex("77 00 00 00 00 00 00 00 40") + tab_and_count);

    experiment.data.images.emplace_back();
    const std::string image = feed_of(experiment.data.images[0]);
    std::string with_image = metadata + hex("77 00 00 00 00 00 00 00 40") + tab_and_count;
    // The image count is the last eight bytes of tab_and_count. Setting its low byte to 1 makes it
    // a little-endian count of one, and the image's own feed follows it.
    with_image[with_image.size() - 8] = 1;  // image count
    EXPECT_EQ(feed_of(experiment), with_image + image);
}

TEST(Records, CopyIsEqualFeedsTheSameBytesAndIsDeep) {
    const Experiment original = rich_experiment();
    // clone copies deeply but keeps the metadata UUID, whereas a default-built record draws a new
    // one.
    Experiment copy = original.clone();
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(Experiment::eq(copy, original));
    EXPECT_EQ(feed_of(copy), feed_of(original));
    EXPECT_EQ(copy.metadata.uuid, original.metadata.uuid) << "copies keep the UUID";

    // The control copy is duplicated, not shared.
    copy.data.images[0].associated_control_image->lanes[0].roi->x = 99;
    EXPECT_EQ(original.data.images[0].associated_control_image->lanes[0].roi->x, 10u);
    EXPECT_FALSE(copy == original);

    // Copy assignment replaces the control copy with a copy of the source's.
    ImageData assigned;
    // The target starts with an empty control pointer. After assignment it owns a new object equal
    // to the source's control copy, not the same pointer.
    assigned = original.data.images[0];
    EXPECT_TRUE(assigned == original.data.images[0]);
    EXPECT_NE(assigned.associated_control_image.get(),
              original.data.images[0].associated_control_image.get());
}

TEST(Records, AbsentExperimentsCompareByPresence) {
    const std::optional<Experiment> none;
    const std::optional<Experiment> some = Experiment{};
    // Two absent experiments are equal, and an absent one never equals a present one.
    EXPECT_TRUE(Experiment::eq(none, none));
    EXPECT_FALSE(Experiment::eq(none, some));
    EXPECT_FALSE(Experiment::eq(some, none));
    // some is compared with itself here. A second default Experiment would draw a new UUID and
    // compare unequal.
    EXPECT_TRUE(Experiment::eq(some, some));
}

TEST(Records, NotANumberFactorMakesACopyUnequal) {
    Experiment experiment = rich_experiment();
    // The NaN replaces 1.5 at index 1. == compares doubles by value, so NaN makes the clone
    // unequal, but the feed follows the bits (see the signed-zero test) and stays identical.
    first_factors(experiment)[1] = kNaN;
    const Experiment copy = experiment.clone();
    EXPECT_FALSE(copy == experiment);
    EXPECT_EQ(feed_of(copy), feed_of(experiment));

    Experiment loading_nan = rich_experiment();
    // images[1] is the standalone control, whose second lane came from lane_with_roi(40, {2.0}). A
    // NaN in the optional loading factor also breaks equality with the clone.
    loading_nan.data.images[1].lanes[1].roi->intensity->loading_factor = kNaN;
    EXPECT_FALSE(loading_nan.clone() == loading_nan);
}

TEST(Records, SignedZerosCompareEqualButFeedDifferently) {
    Experiment positive = rich_experiment();
    Experiment negative = positive.clone();
    // 0.0 == -0.0 holds for doubles, but the sign bit differs, so equality holds while the feeds
    // differ.
    first_factors(positive)[0] = 0.0;
    first_factors(negative)[0] = -0.0;
    EXPECT_TRUE(positive == negative);
    EXPECT_NE(feed_of(positive), feed_of(negative));

    // The same rule applies inside the optional loading factor.
    positive.data.images[0].lanes[0].roi->intensity->loading_factor = 0.0;
    negative.data.images[0].lanes[0].roi->intensity->loading_factor = -0.0;
    EXPECT_TRUE(positive.data.images[0] == negative.data.images[0]);
}

TEST(Records, AbsentLoadingFactorFeedsLikeNegativeInfinity) {
    Experiment absent = rich_experiment();
    Experiment infinite = absent.clone();
    // An absent factor feeds the bit pattern of negative infinity (the f0 ff ending in the first
    // feed test), so these two feed alike while equality still tells absent from present.
    absent.data.images[0].lanes[0].roi->intensity->loading_factor.reset();
    infinite.data.images[0].lanes[0].roi->intensity->loading_factor = -kInf;
    EXPECT_EQ(feed_of(absent), feed_of(infinite));
    EXPECT_FALSE(absent == infinite);
}

TEST(Records, StateFileCountsForEqualityNotForTheHash) {
    const Experiment original = rich_experiment();
    Experiment moved = original.clone();
    moved.state_file = "/elsewhere/e.dnq";
    // The state file is not fed at all, so even the 64-bit hash stays the same.
    EXPECT_EQ(hash_of(moved), hash_of(original));
    EXPECT_FALSE(moved == original);
    moved.state_file.reset();
    EXPECT_FALSE(moved == original) << "absent differs from present";
    // Equality treats the doubled slash and the "." element as the original /data/blots/e.dnq.
    moved.state_file = "/data//blots/./e.dnq";
    EXPECT_TRUE(moved == original) << "same components";
}

TEST(Records, RunTimeFieldsCountForEqualityNotForTheHash) {
    const Experiment original = rich_experiment();
    // Each change touches only a run-time field of the first image. It must break equality yet
    // leave the feed byte for byte the same.
    const std::vector<std::pair<const char*, std::function<void(ImageData&)>>> changes = {
        {"unload",
         [](ImageData& image) {
             image.processor.reset();
             image.load_state = ImageLoadState::NotTried;
         }},
        {"load state only", [](ImageData& image) { image.load_state = ImageLoadState::Failed; }},
        {"pixels rebuilt inverted the other way",
         [](ImageData& image) { image.processor->update_invert_state(false); }},
        {"width parity", [](ImageData& image) { image.roi_width_parity = true; }},
        {"height parity", [](ImageData& image) { image.roi_height_parity = true; }},
        {"base path", [](ImageData& image) { image.base_path = "/other"; }},
        {"no base path", [](ImageData& image) { image.base_path.reset(); }},
        {"control copy loaded",
         [](ImageData& image) { image.associated_control_image->processor = small_processor(); }},
    };
    for (const auto& [label, change] : changes) {
        Experiment changed = original.clone();
        change(changed.data.images[0]);
        EXPECT_FALSE(changed == original) << label;
        EXPECT_EQ(feed_of(changed), feed_of(original)) << label;
    }

    // Loading an image that was not loaded is a change too.
    Experiment loaded = original.clone();
    // images[1] has no processor in rich_experiment, so assigning one counts as a load.
    loaded.data.images[1].processor = small_processor();
    EXPECT_FALSE(loaded == original);
    EXPECT_EQ(hash_of(loaded), hash_of(original));
}

TEST(Records, StoredFieldChangesChangeTheHash) {
    const Experiment original = rich_experiment();
    const std::uint64_t original_hash = hash_of(original);
    // Each entry alters one stored field, at the metadata, tab, image, lane, ROI or intensity
    // level, including inside the nested control copy. The 64-bit hash must move and equality must
    // fail.
    const std::vector<std::pair<const char*, std::function<void(Experiment&)>>> changes = {
        {"name", [](Experiment& e) { e.metadata.name += "!"; }},
        {"description", [](Experiment& e) { e.metadata.description.clear(); }},
        {"workspace", [](Experiment& e) { e.metadata.workspace = "/data/blot"; }},
        {"uuid", [](Experiment& e) { e.metadata.uuid.bytes[15] ^= 1; }},
        {"selected tab", [](Experiment& e) { e.current_tab.category = TabCategory::Analysis; }},
        {"selected image", [](Experiment& e) { e.current_tab.ind = 0; }},
        {"previous tab", [](Experiment& e) { e.current_tab.last_category = TabCategory::Design; }},
        {"image name", [](Experiment& e) { e.data.images[0].name = "gel2.tif"; }},
        {"image path", [](Experiment& e) { e.data.images[0].rel_path = "gels/gel2.tif"; }},
        {"invert", [](Experiment& e) { e.data.images[0].settings.invert = false; }},
        {"control copy dropped",
         [](Experiment& e) { e.data.images[0].associated_control_image.reset(); }},
        {"control copy's lane",
         [](Experiment& e) {
             // The control copy has a second lane because control was built with two. 3 differs
             // from the 0 a default lane holds.
             e.data.images[0].associated_control_image->lanes[1].background_threshold = 3;
         }},
        {"lane method",
         [](Experiment& e) {
             // The feed test shows the default method as MedianPixelsAroundROITopAndBottom, so
             // None is a real change.
             e.data.images[0].lanes[0].settings.background_detection_method =
                 BackgroundDetectionMethod::None;
         }},
        {"lane open", [](Experiment& e) { e.data.images[0].lanes[0].settings.is_open = false; }},
        {"control lane", [](Experiment& e) { e.data.images[0].lanes[1].is_control = true; }},
        {"threshold", [](Experiment& e) { e.data.images[0].lanes[0].background_threshold = 17; }},
        {"roi left edge", [](Experiment& e) { e.data.images[0].lanes[0].roi->x += 1; }},
        {"roi height", [](Experiment& e) { e.data.images[0].lanes[0].roi->height += 1; }},
        {"roi id", [](Experiment& e) { e.data.images[0].lanes[0].roi->id = Uuid::new_v4(); }},
        {"roi added", [](Experiment& e) { e.data.images[0].lanes[1].roi = Region{}; }},
        {"intensity dropped",
         [](Experiment& e) { e.data.images[0].lanes[0].roi->intensity.reset(); }},
        {"raw sum",
         [](Experiment& e) { e.data.images[0].lanes[0].roi->intensity->raw_summed += 1; }},
        {"loading factor",
         [](Experiment& e) { e.data.images[0].lanes[0].roi->intensity->loading_factor = 0.75; }},
        {"internal factor", [](Experiment& e) { first_factors(e)[1] = 1.25; }},
        {"internal factor moved to the other list",
         [](Experiment& e) {
             // Moving 1.5 from internal_factors to the adjusted list keeps the same values in the
             // same order. Only the two list lengths in the feed, 2 and 1 becoming 1 and 2, tell
             // the records apart.
             auto& intensity = *e.data.images[0].lanes[0].roi->intensity;
             intensity.loading_adjusted_internal_factors.push_back(
                 intensity.internal_factors.back());
             intensity.internal_factors.pop_back();
         }},
        {"lane added", [](Experiment& e) { e.data.images[0].lanes.emplace_back(); }},
        {"image removed", [](Experiment& e) { e.data.images.pop_back(); }},
    };
    for (const auto& [label, change] : changes) {
        Experiment changed = original.clone();
        change(changed);
        EXPECT_NE(hash_of(changed), original_hash) << label;
        EXPECT_FALSE(changed == original) << label;
    }
}

TEST(Records, PathsCompareAndFeedByComponents) {
    ImageData plain;
    plain.rel_path = "a/b";
    // A doubled slash, a "." element and a trailing slash all give the pieces "a" and "b", so both
    // equality and the feed match.
    for (const char* same : {"a//b", "a/./b", "a/b/"}) {
        ImageData other = plain;
        other.rel_path = same;
        EXPECT_TRUE(other == plain) << same;
        EXPECT_EQ(feed_of(other), feed_of(plain)) << same;
    }
    ImageData joined = plain;
    // "ab" is one piece with the same bytes as "a" then "b", because pieces are fed without
    // separators.
    joined.rel_path = "ab";
    EXPECT_FALSE(joined == plain);
    // The same piece bytes "ab", then different final words.
    const std::string a_b = feed_of(plain);
    const std::string ab = feed_of(joined);
    // The first 10 bytes are the default name "Unnamed" with its 0xFF end (8 bytes) and the piece
    // bytes "ab" (2 bytes). The next 8 bytes are the path word, which is the only place the split
    // shows.
    ASSERT_EQ(a_b.size(), ab.size());
    EXPECT_EQ(a_b.substr(0, 10), ab.substr(0, 10));
    EXPECT_NE(a_b.substr(10, 8), ab.substr(10, 8));

    ImageData located = plain;
    located.base_path = "/data//blots";
    ImageData relocated = plain;
    relocated.base_path = "/data/blots/";
    // base_path is compared by component too, even though it is never fed.
    EXPECT_TRUE(located == relocated);

    ExperimentMetadata metadata;
    metadata.workspace = "/data/blots";
    ExperimentMetadata same_folder = metadata;
    same_folder.workspace = "/data/./blots";
    EXPECT_TRUE(metadata == same_folder);
    same_folder.workspace.reset();
    // An absent workspace differs from a present one, as with the state file.
    EXPECT_FALSE(metadata == same_folder);
}

TEST(Records, DefaultsDrawNewUuids) {
    EXPECT_NE(ExperimentMetadata{}.uuid, ExperimentMetadata{}.uuid);
    EXPECT_NE(Region{}.id, Region{}.id);
    // Two default experiments draw different metadata UUIDs, so they never compare equal.
    EXPECT_FALSE(Experiment{} == Experiment{});
    const Experiment experiment;
    EXPECT_EQ(experiment.metadata.name, "New Experiment");
    EXPECT_EQ(ImageData{}.name, "Unnamed");
}

TEST(DebugText, RegionAndIntensityGiveEveryField) {
    Region region;
    // Asserting first means the dereference below never runs on a failed parse.
    ASSERT_TRUE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").has_value());
    region.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    region.x = 1;
    region.y = 2;
    region.width = 30;
    // 4000000000 is above 2^31 - 1, so the expected text checks that the height prints as an
    // unsigned value.
    region.height = 4000000000u;
    EXPECT_EQ(debug_text(region),
              "Region { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, x: 1, y: 2, width: 30, height: "
              "4000000000, "
              "intensity: None }");

    Intensity intensity;
    intensity.raw_summed = 100;
    intensity.background = 20;
    intensity.pixel_count = 9;
    intensity.loading_factor = 0.5;
    // NaN prints as NaN and the infinities as inf and -inf, and the sign of -0.0 is kept.
    intensity.internal_factors = {1.0, kNaN};
    intensity.loading_adjusted_internal_factors = {kInf, -0.0, -kInf};
    region.intensity = intensity;
    EXPECT_EQ(debug_text(region),
              "Region { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, x: 1, y: 2, width: 30, height: "
              "4000000000, "
              "intensity: Some(Intensity { raw_summed: 100, background: 20, pixel_count: 9, "
              "loading_factor: Some(0.5), internal_factors: [1.0, NaN], "
              "loading_adjusted_internal_factors: [inf, -0.0, -inf] }) }");

    EXPECT_EQ(debug_text(Intensity{}),
              "Intensity { raw_summed: 0, background: 0, pixel_count: 0, loading_factor: None, "
              "internal_factors: [], loading_adjusted_internal_factors: [] }");
}

TEST(DebugText, FloatsAreShortestRoundTripWithADigitAfterThePoint) {
    struct Case {
        double value;
        const char* expected;
    };
    // Whole values get a trailing .0, and very small or very large magnitudes switch to exponent
    // form (1e-7, 1e23). 1e16 still prints in plain digits, and 0.00001 keeps its leading zeros.
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {0.00001, "0.00001"},
        {1e-7, "1.0e-7"},
        {1.5e-7, "1.5e-7"},
        {1e16, "10000000000000000.0"},
        {1e23, "1.0e23"},
        {5e-324, "5.0e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.0, "0.0"},
    };
    // Only the internal_factors part of the text is searched, so the other fields of a default
    // Intensity cannot affect the result.
    for (const Case& c : cases) {
        Intensity intensity;
        intensity.internal_factors = {c.value};
        const std::string text = debug_text(intensity);
        const std::string expected = std::string("internal_factors: [") + c.expected + "]";
        EXPECT_NE(text.find(expected), std::string::npos) << text << " should hold " << expected;
    }
}

TEST(DebugText, EnumeratorsAreNamed) {
    EXPECT_EQ(debug_text(IntensityCalcMethod::AverageWoBackground), "AverageWoBackground");
    EXPECT_EQ(debug_text(IntensityCalcMethod::SumWoBackground), "SumWoBackground");
    EXPECT_EQ(debug_text(IntensityCalcMethod::NormalizedWoBackground), "NormalizedWoBackground");
    EXPECT_EQ(enum_name(BackgroundDetectionMethod::None), "None");
    EXPECT_EQ(enum_name(BackgroundDetectionMethod::AutoOtsuImage), "AutoOtsuImage");
    EXPECT_EQ(enum_name(BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom),
              "MedianPixelsAroundROITopAndBottom");
    EXPECT_EQ(enum_name(QuantificationMethod::ReferenceROIExtrapolation),
              "ReferenceROIExtrapolation");
    const std::vector<std::pair<TabCategory, const char*>> tabs = {
        {TabCategory::Metadata, "Metadata"},
        {TabCategory::Design, "Design"},
        {TabCategory::Data, "Data"},
        {TabCategory::Analysis, "Analysis"},
        {TabCategory::Settings, "Settings"}};
    // Every tab category has a distinct name.
    for (const auto& [tab, name] : tabs) EXPECT_EQ(enum_name(tab), name);
}

TEST(DebugText, LogFileInfoQuotesAndEscapes) {
    EXPECT_EQ(debug_text(LogFileInfo{"/tmp", "densitra"}),
              R"(LogFileInfo { dir: "/tmp", name: "densitra" })");
    EXPECT_EQ(debug_text(std::optional<LogFileInfo>(LogFileInfo{"/tmp", "densitra"})),
              R"(Some(LogFileInfo { dir: "/tmp", name: "densitra" }))");
    EXPECT_EQ(debug_text(std::optional<LogFileInfo>()), "None");
    EXPECT_EQ(debug_text(LogFileInfo{"/t\"m\\p\n\x01", "d\xC3\xA9\xFF"}),
              R"(LogFileInfo { dir: "/t\"m\\p\n\u{1}", name: "dé\xff" })");
}

}  // namespace
}  // namespace dnq_common::models
