// The model session, its process-wide load state and the model path of band detection, run
// through ONNX Runtime with tiny committed models of known behaviour.
#include "dnq_common/image_processing/band_detection_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "dnq_common/image_processing/contour_utils.hpp"
#include "dnq_common/image_processing/resize.hpp"
#include "dnq_common/models/alert.hpp"
#include "dnq_common/platform/logging.hpp"

namespace {

using dnq_common::image_processing::BandDetectionSession;
using dnq_common::image_processing::Contour;
using dnq_common::image_processing::DecodedImage;
using dnq_common::image_processing::FittedSize;
using dnq_common::image_processing::GrayImage;
using dnq_common::image_processing::ImageProcessor;
using dnq_common::image_processing::ModelLoadState;
using dnq_common::image_processing::ModelOutput;
using dnq_common::image_processing::Point;
using dnq_common::platform::logging::CaptureLog;
using ::testing::HasSubstr;

// Number of values in one 1024 x 1024 channel: the model input is one such plane, and the output
// is laid out channel after channel, each kPlane long.
constexpr std::size_t kPlane = 1024 * 1024;

// Model files read once; a session keeps pointing at the bytes it was made from.
std::span<const std::byte> model_file(const std::string& name) {
    // std::map nodes never move on insertion and no entry is erased, so the span returned for a
    // name stays valid for the whole process, as the sessions made from it need.
    static std::map<std::string, std::vector<std::byte>> files;
    auto [entry, inserted] = files.try_emplace(name);
    if (inserted) {
        // A missing file leaves the entry empty, and creating a session from an empty span fails,
        // as a later test shows.
        std::ifstream in(std::string(DNQ_FIXTURES_DIR) + "/models/" + name, std::ios::binary);
        // istreambuf_iterator yields char, so the bytes are read as char and converted one by one.
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        for (const char byte : bytes) entry->second.push_back(static_cast<std::byte>(byte));
    }
    return entry->second;
}

BandDetectionSession session_of(const std::string& name) {
    auto session = BandDetectionSession::create(model_file(name));
    // Every later step of the calling test needs the session, so the runtime's message is recorded
    // and the process stops at once.
    if (!session) {
        ADD_FAILURE() << name << ": " << session.error().message;
        std::abort();
    }
    return std::move(*session);
}

ImageProcessor processor_of(const GrayImage& gray) {
    DecodedImage image;
    image.width = gray.width;
    image.height = gray.height;
    image.samples = gray.pixels;
    return ImageProcessor(std::move(image), false);
}

// A black image with white rectangles, each given by its inclusive corners.
struct Rectangle {
    std::uint32_t left, top, right, bottom;
};
GrayImage draw(std::uint32_t width, std::uint32_t height, std::vector<Rectangle> rectangles) {
    // Indexes are computed in std::size_t, so width x height cannot wrap in 32 bits.
    GrayImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 0)};
    for (const Rectangle& r : rectangles) {
        for (std::uint32_t y = r.top; y <= r.bottom; ++y) {
            for (std::uint32_t x = r.left; x <= r.right; ++x) {
                image.pixels[std::size_t{y} * width + x] = 255;
            }
        }
    }
    return image;
}

std::vector<Point> corners(const Rectangle& r) {
    // Clockwise from top left: the order in which the exact-corner cases expect find_bands_ai's
    // contour points.
    return {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
}

// The smaller scale factor decides: 1000 x 3000 scales by 1024 / 3000 to 341.33 wide, rounded to
// 341. Very thin images round their short side to 0 (5000 x 2 gives 2 x 0.2048 = 0.41), and a zero
// side stays 0 while the other still reaches 1024.
TEST(FittedSize, TouchesTheModelSquareOnTheLimitingSide) {
    struct Case {
        std::uint32_t width, height;
        FittedSize expected;  // round(min(1024 / w, 1024 / h) x side), worked by hand
    };
    const Case cases[] = {
        {4096, 3072, {1024, 768}},
        {500, 2000, {256, 1024}},
        {512, 256, {1024, 512}},
        {4096, 2048, {1024, 512}},
        {1000, 3000, {341, 1024}},
        {1024, 1024, {1024, 1024}},
        {3, 1, {1024, 341}},
        {1, 1, {1024, 1024}},
        {5000, 2, {1024, 0}},
        {2, 5000, {0, 1024}},
        {0, 0, {0, 0}},
        {0, 5, {0, 1024}},
        {4294967295U, 1, {1024, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dnq_common::image_processing::fitted_size(c.width, c.height), c.expected)
            << c.width << "x" << c.height;
    }
}

// An output of the expected shape whose channel 0 holds `background` and channel 1 `band`.
ModelOutput constant_output(float background, float band) {
    // Channel 0 fills the first kPlane values and channel 1 the next kPlane, matching shape {1, 2,
    // 1024, 1024}.
    ModelOutput output{{1, 2, 1024, 1024}, std::vector<float>(2 * kPlane, background)};
    std::fill(output.values.begin() + kPlane, output.values.end(), band);
    return output;
}

TEST(BandMaskFromOutput, CutsTheBandChannelAt128) {
    struct Case {
        std::string label;
        float score;
        std::uint8_t expected;  // trunc(clamp(score) x 255) > 128 ? 255 : 0
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.503 x 255 = 128.27 truncates to 128, which is not above the cut; 0.507 x 255 = 129.29
    // truncates to 129, which is. NaN must land on the empty side.
    const Case cases[] = {
        {"0.5 gives 127", 0.5F, 0},     {"0.51 gives 130", 0.51F, 255},
        {"0.503 gives 128", 0.503F, 0}, {"0.507 gives 129", 0.507F, 255},
        {"above 1 clamps", 7.0F, 255},  {"below 0 clamps", -3.0F, 0},
        {"NaN reads as 0", nan, 0},     {"1 gives 255", 1.0F, 255},
    };
    // A 300 x 200 image is fitted to 1024 x 683.
    const FittedSize fitted{1024, 683};
    for (const Case& c : cases) {
        const auto mask = dnq_common::image_processing::band_mask_from_output(
            constant_output(1.0F - c.score, c.score), fitted, 300, 200);
        ASSERT_TRUE(mask.has_value()) << c.label;
        // The mask comes back at the image's own 300 x 200, uniform because the scores are.
        EXPECT_EQ(*mask, (GrayImage{300, 200, std::vector<std::uint8_t>(300 * 200, c.expected)}))
            << c.label;
    }
}

TEST(BandMaskFromOutput, ReadsOnlyChannel1InsideTheFittedArea) {
    // A 4 x 2 image is fitted to 1024 x 512: rows 512 .. 1023 of the output lie outside it.
    const FittedSize fitted{1024, 512};
    // Channel 0 is 1 everywhere and channel 1 differs inside and outside the fitted rows: the mask
    // follows the inside value only, so neither channel 0 nor the unused rows are read.
    const auto mask_for = [&](float inside, float outside) {
        ModelOutput output{{1, 2, 1024, 1024}, std::vector<float>(2 * kPlane, 1.0F)};
        for (std::size_t i = kPlane; i < 2 * kPlane; ++i) {
            // (i - kPlane) / 1024 is the row of value i within channel 1.
            output.values[i] = (i - kPlane) / 1024 < 512 ? inside : outside;
        }
        return dnq_common::image_processing::band_mask_from_output(output, fitted, 4, 2);
    };
    EXPECT_EQ(mask_for(0.0F, 1.0F), (GrayImage{4, 2, std::vector<std::uint8_t>(8, 0)}));
    EXPECT_EQ(mask_for(1.0F, 0.0F), (GrayImage{4, 2, std::vector<std::uint8_t>(8, 255)}));
}

TEST(BandMaskFromOutput, UnusableShapesGiveNoMask) {
    struct Case {
        std::string label;
        std::vector<std::int64_t> shape;
    };
    const Case cases[] = {
        {"rank 3", {2, 1024, 1024}},         {"rank 5", {1, 1, 2, 1024, 1024}},
        {"one channel", {1, 1, 1024, 1024}}, {"too wide", {1, 2, 1024, 2048}},
        {"too small", {1, 2, 512, 512}},     {"no batch", {0, 2, 1024, 1024}},
    };
    // Each shape gets exactly as many values as it claims, so only the shape can be at fault: rank
    // other than 4, fewer than 2 channels, a plane other than 1024 x 1024, or a batch of 0, which
    // also leaves no values.
    for (const Case& c : cases) {
        std::size_t count = 1;
        for (const std::int64_t d : c.shape) count *= static_cast<std::size_t>(d);
        const ModelOutput output{c.shape, std::vector<float>(count, 1.0F)};
        EXPECT_FALSE(dnq_common::image_processing::band_mask_from_output(output, {1024, 512}, 8, 4))
            << c.label;
    }
    // A shape that claims more values than the output holds.
    const ModelOutput truncated{{1, 2, 1024, 1024}, std::vector<float>(kPlane, 1.0F)};
    EXPECT_FALSE(dnq_common::image_processing::band_mask_from_output(truncated, {1024, 512}, 8, 4));
    // A third channel is allowed; channel 1 is still the band.
    ModelOutput three{{1, 3, 1024, 1024}, std::vector<float>(3 * kPlane, 0.0F)};
    // Only channel 1 holds 1 and channels 0 and 2 stay 0, so a full mask shows that the band was
    // read from channel 1.
    std::fill(three.values.begin() + kPlane, three.values.begin() + 2 * kPlane, 1.0F);
    EXPECT_EQ(dnq_common::image_processing::band_mask_from_output(three, {1024, 512}, 8, 4),
              (GrayImage{8, 4, std::vector<std::uint8_t>(32, 255)}));
}

TEST(BandDetectionSession, ReadsTheNamesOfTheCommittedAndEmbeddedModels) {
    const BandDetectionSession test_model = session_of("complement_1024.onnx");
    EXPECT_EQ(test_model.input_names(), std::vector<std::string>{"input"});
    EXPECT_EQ(test_model.output_names(), std::vector<std::string>{"output"});

    // Of the embedded model's outputs only the first name is checked.
    auto embedded =
        BandDetectionSession::create(dnq_common::image_processing::embedded_model_bytes());
    ASSERT_TRUE(embedded.has_value()) << embedded.error().message;
    EXPECT_EQ(embedded->input_names(), std::vector<std::string>{"input"});
    EXPECT_EQ(embedded->output_names().front(), "output");
}

TEST(BandDetectionSession, BytesThatAreNoModelFailWithTheRuntimeMessage) {
    const std::vector<std::byte> garbage(64, std::byte{0x5A});
    const auto session = BandDetectionSession::create(garbage);
    ASSERT_FALSE(session.has_value());
    // The runtime's own parse error must reach the caller, so the message may not be empty.
    EXPECT_FALSE(session.error().message.empty());
    const auto empty = BandDetectionSession::create({});
    EXPECT_FALSE(empty.has_value());
}

TEST(FindBandsAi, ScoreEqualsInputKeepsRectangles) {
    // This model scores each pixel by its own value, so the band mask is the drawn image and each
    // rectangle should come back as one contour.
    BandDetectionSession session = session_of("complement_1024.onnx");
    struct Case {
        std::string label;
        std::uint32_t width, height;
        std::vector<Rectangle> rectangles;
        bool exact_corners;
    };
    const Case cases[] = {
        // The model sees the image unscaled: the mask is the image itself.
        {"1024 x 1024", 1024, 1024, {{100, 50, 299, 79}, {400, 600, 450, 640}}, true},
        // Enlarged twice for the model and reduced back: step edges keep their place.
        {"512 x 256", 512, 256, {{20, 30, 120, 60}, {300, 100, 400, 140}}, true},
        // Reduced four times for the model and enlarged back: the edges keep their place, the
        // corners round off (a corner pixel keeps about a quarter of its brightness).
        {"4096 x 2048", 4096, 2048, {{400, 400, 1199, 799}, {2000, 1000, 2999, 1199}}, false},
    };
    for (const Case& c : cases) {
        const ImageProcessor processor = processor_of(draw(c.width, c.height, c.rectangles));
        std::vector<Contour> contours = processor.find_bands_ai(session);
        // Rectangles are listed left to right, so sorting contours by their first point's x pairs
        // each contour with its rectangle.
        std::sort(contours.begin(), contours.end(), [](const Contour& a, const Contour& b) {
            return a.points.front().x < b.points.front().x;
        });
        ASSERT_EQ(contours.size(), c.rectangles.size()) << c.label;
        for (std::size_t i = 0; i < contours.size(); ++i) {
            const Rectangle& r = c.rectangles[i];
            using dnq_common::image_processing::Extent;
            // Each contour's covered columns and rows must match the rectangle's inclusive bounds,
            // compared as {left, right} and {top, bottom}.
            EXPECT_EQ(dnq_common::image_processing::x_extent(contours[i]),
                      (Extent{r.left, r.right}))
                << c.label << " #" << i;
            EXPECT_EQ(dnq_common::image_processing::y_extent(contours[i]),
                      (Extent{r.top, r.bottom}))
                << c.label << " #" << i;
            // Point lists are compared only where the image is not scaled or is enlarged twice;
            // after the four-fold reduction the corners round off and only the extents are
            // compared.
            if (c.exact_corners) {
                EXPECT_EQ(contours[i].points, corners(r)) << c.label << " #" << i;
            }
        }
    }
}

TEST(FindBandsAi, MaskEqualsTheOutputCopiedThenResizedAndCut) {
    // The detection reads the band channel where the runtime holds it and settles whole tiles
    // of the mask from their range; the plain way copies the output and resizes all of it.
    // The complement model scores each pixel by its own value, so a noisy image with ramps
    // puts samples on both sides of the cut and near it, enlarged and reduced.
    BandDetectionSession session = session_of("complement_1024.onnx");
    // Fixed seed: the same noisy image on every run.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-40, 40);
    // 640 x 360 is enlarged to 1024 x 576 and 2500 x 1300 reduced to 1024 x 532, so both resize
    // directions are compared.
    for (const auto& [width, height] : {std::pair{640U, 360U}, std::pair{2500U, 1300U}}) {
        GrayImage gray{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                // A diagonal ramp repeating every 256 levels, plus noise of up to 40 levels
                // clamped to 0..255, crosses the cut many times.
                const int ramp = static_cast<int>((x * 7 + y * 3) % 256);
                gray.pixels[std::size_t{y} * width + x] =
                    static_cast<std::uint8_t>(std::clamp(ramp + noise(random), 0, 255));
            }
        }
        const dnq_common::image_processing::GrayView view{width, height, gray.pixels};
        const FittedSize fitted = dnq_common::image_processing::fitted_size(width, height);
        const GrayImage fitted_gray =
            dnq_common::image_processing::resize_lanczos3(view, fitted.width, fitted.height);
        // The fitted image sits at the top left of a zeroed 1024 square with row stride 1024,
        // scaled to 0..1: the plain input the detection is compared against.
        std::vector<float> input(kPlane, 0.0F);
        for (std::uint32_t y = 0; y < fitted.height; ++y) {
            for (std::uint32_t x = 0; x < fitted.width; ++x) {
                input[std::size_t{y} * 1024 + x] =
                    static_cast<float>(fitted_gray.pixels[std::size_t{y} * fitted.width + x]) /
                    255.0F;
            }
        }
        const auto output = session.run(input);
        ASSERT_TRUE(output.has_value());
        // The reference mask: band_mask_from_output over the whole copied output.
        const auto expected =
            dnq_common::image_processing::band_mask_from_output(*output, fitted, width, height);
        ASSERT_TRUE(expected.has_value());

        // find_band_mask_ai works from the raw image and must agree pixel for pixel, at the
        // image's own size.
        const auto mask = dnq_common::image_processing::find_band_mask_ai(view, session);
        ASSERT_TRUE(mask.has_value());
        ASSERT_EQ(mask->width, width);
        ASSERT_EQ(mask->height, height);
        const auto pixels = mask->view().pixels;
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), expected->pixels.begin(),
                               expected->pixels.end()))
            << width << "x" << height;
        // Both sides of the cut are there.
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), 255), 0);
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), 0);
    }
}

TEST(FindBandsAi, ConstantScoresAreCutAt128) {
    // 0.5 everywhere is mask value 127: no band. 0.51 is 130: the whole image is one band.
    const ImageProcessor processor = processor_of(draw(300, 200, {}));
    BandDetectionSession half = session_of("constant_0_5_1024.onnx");
    // At a constant 0.5 no pixel passes the cut, so there are no contours.
    EXPECT_TRUE(processor.find_bands_ai(half).empty());

    BandDetectionSession above_half = session_of("constant_0_51_1024.onnx");
    const std::vector<Contour> contours = processor.find_bands_ai(above_half);
    ASSERT_EQ(contours.size(), 1U);
    // The whole image is one band, returned as its four corners.
    EXPECT_EQ(contours[0].points, corners({0, 0, 299, 199}));
}

// Each of these models must give no contours plus one warning line from the image processor naming
// the band detection model.
TEST(FindBandsAi, UnusableModelsAndSizesGiveNoContours) {
    const ImageProcessor processor = processor_of(draw(64, 64, {{8, 8, 40, 40}}));
    struct Case {
        std::string model;
        bool warns;
    };
    const Case cases[] =
        {
            {"one_channel_1024.onnx", true}, {"rank3_1024.onnx", true},
            {"wide_1024.onnx", true},        {"int_output_1024.onnx", true},
            {"complement_512.onnx", true},  // the run itself fails: its input is 512 x 512
        };
    for (const Case& c : cases) {
        BandDetectionSession session = session_of(c.model);
        // A fresh capture per model, so each warning is checked against that model's run alone.
        CaptureLog capture;
        EXPECT_TRUE(processor.find_bands_ai(session).empty()) << c.model;
        EXPECT_THAT(capture.text(),
                    HasSubstr("WARN [dnq_common::image_processing::image_processor] Band "
                              "detection model"))
            << c.model;
    }

    // Images with no pixels, or one side that fits to 0 pixels, are never run.
    BandDetectionSession session = session_of("constant_0_51_1024.onnx");
    // This model marks every pixel it sees as band, so an empty result shows that these sizes
    // produced no mask: 5000 x 2 fits to 1024 x 0 and 2 x 5000 to 0 x 1024.
    for (const auto& [width, height] :
         {std::pair{0U, 0U}, std::pair{5000U, 2U}, std::pair{2U, 5000U}, std::pair{0U, 7U}}) {
        const ImageProcessor empty = processor_of(draw(width, height, {}));
        EXPECT_TRUE(empty.find_bands_ai(session).empty()) << width << "x" << height;
    }
    // A 1 x 1 image is enlarged to the whole square and comes back as one pixel: too small.
    EXPECT_TRUE(processor_of(draw(1, 1, {{0, 0, 0, 0}})).find_bands_ai(session).empty());
}

// Holds a lock from another thread (a same-thread try_lock of a held std::mutex is undefined)
// until released.
class LockHolder {
  public:
    // The constructor waits on locked_, so by the time it returns the other thread has tried the
    // lock and stored the result in held_. The guard then stays alive in that thread until
    // release_ counts down.
    template <typename TryLock>
    explicit LockHolder(TryLock try_lock)
        : thread_([this, try_lock] {
              auto guard = try_lock();
              held_ = guard.has_value();
              locked_.count_down();
              release_.wait();
          }) {
        locked_.wait();
    }
    // Destroying a joinable std::thread calls std::terminate, so the destructor releases first;
    // release checks joinable, so calling it twice does nothing more.
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool held() const { return held_; }
    void release() {
        if (thread_.joinable()) {
            release_.count_down();
            thread_.join();
        }
    }

  private:
    std::latch locked_{1};
    std::latch release_{1};
    bool held_ = false;
    // Declared last: members are built in declaration order, so both latches and held_ exist
    // before the thread starts using them.
    std::thread thread_;
};

// The process-wide values start empty once per process, so each sequence runs in a fresh
// process of its own (a death-test child) and reports its first mismatch on stderr.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        // std::_Exit ends the child at once with code 1, which EXPECT_EXIT reports as a failure;
        // the stderr line tells which step.
        std::_Exit(1);
    }
}

std::size_t pending_alerts_with_text(std::string_view text) {
    auto alerts = dnq_common::models::try_lock_alerts();
    // A busy alert lock counts as no alerts instead of blocking.
    if (!alerts) return 0;
    return static_cast<std::size_t>(
        std::count_if(alerts->alerts().begin(), alerts->alerts().end(),
                      [&](const auto& alert) { return alert.text == text; }));
}

void load_states_through_failure_and_success() {
    namespace model = dnq_common::image_processing;
    const std::string_view alert_text =
        dnq_common::models::alert_msg(dnq_common::models::AlertCode::ModelLoadFailed);
    // This fresh child has not touched the process-wide state, so it reads NotTried.
    check(model::try_model_load_state() == ModelLoadState::NotTried, "state 0 at start");

    const std::vector<std::byte> garbage(64, std::byte{0x5A});
    CaptureLog capture;
    // A failed load must set Failed, raise exactly one alert with the model-load text, log the
    // runtime's error and leave the session slot empty.
    check(!model::try_load_from(garbage).has_value(), "bad bytes fail");
    check(model::try_model_load_state() == ModelLoadState::Failed, "state 3 after a failure");
    check(pending_alerts_with_text(alert_text) == 1, "one alert 53");
    check(capture.text().find("ERROR [dnq_common::image_processing::band_detection_model] Failed "
                              "to load band detection model: ") != std::string::npos,
          "error line");
    {
        // The guard is dropped at the block's end, so later loads can take the slot again.
        auto slot = model::try_lock_band_detection_model();
        check(slot && slot->session() == nullptr, "nothing stored after a failure");
    }

    capture.clear();
    // The embedded model then loads, stores its session and sets Loaded; the log must hold both
    // the execution-provider attempt line and the success line.
    check(model::try_load().has_value(), "the embedded model loads");
    check(model::try_model_load_state() == ModelLoadState::Loaded, "state 2 after loading");
    check(capture.text().find("INFO [dnq_common::image_processing::band_detection_model] "
                              "Attempting to enable CoreML execution provider for Apple "
                              "target.\n") != std::string::npos,
          "attempt line");
    check(capture.text().find("INFO [dnq_common::image_processing::band_detection_model] Band "
                              "detection model loaded successfully\n") != std::string::npos,
          "success line");
    {
        auto slot = model::try_lock_band_detection_model();
        check(slot && slot->session() != nullptr, "session stored");
    }

    capture.clear();
    // With a session stored, the bytes are never parsed: even garbage succeeds, only the
    // already-loaded line is logged, and neither the state nor the alerts change.
    check(model::try_load_from(garbage).has_value(), "a stored session makes loading succeed");
    check(capture.lines() ==
              std::vector<std::string>{"INFO [dnq_common::image_processing::band_detection_model] "
                                       "Band detection model already loaded"},
          "already-loaded line alone");
    check(model::try_model_load_state() == ModelLoadState::Loaded, "state stays 2");
    check(pending_alerts_with_text(alert_text) == 1, "no second alert");
    // Reached only if every check passed; exit code 0 is what EXPECT_EXIT waits for.
    std::_Exit(0);
}

void busy_locks_skip_writes() {
    namespace model = dnq_common::image_processing;
    // Each lock is held from another thread to show what loading does when it cannot write. A
    // session made while the slot is busy is not stored and the state says Failed. With the state
    // lock busy, reads give nothing and writes are dropped, while the session is still stored.
    CaptureLog capture;
    {
        // A session made while its slot is held elsewhere cannot be stored, so the state must
        // not say "loaded".
        LockHolder holder(model::try_lock_band_detection_model);
        check(holder.held(), "model lock held elsewhere");
        check(!model::try_load_from(model_file("complement_1024.onnx")).has_value(),
              "an unstored session is no success");
        check(model::try_model_load_state() == ModelLoadState::Failed, "state 3 when not stored");
        check(capture.text().find("Band detection model loaded successfully") != std::string::npos,
              "the session itself was made");
    }
    {
        auto slot = model::try_lock_band_detection_model();
        check(slot && slot->session() == nullptr, "nothing stored while the lock was busy");
    }
    {
        LockHolder holder(model::try_lock_model_load_state);
        check(holder.held(), "state lock held elsewhere");
        check(!model::try_model_load_state().has_value(), "a busy state reads as nothing");
        // Dropped because the state lock is held; the check after this block finds the state still
        // Failed.
        model::set_model_load_state(ModelLoadState::NotTried);
        check(model::try_load_from(model_file("complement_1024.onnx")).has_value(),
              "loading goes on while the state is busy");
    }
    check(model::try_model_load_state() == ModelLoadState::Failed, "busy writes were skipped");
    {
        auto slot = model::try_lock_band_detection_model();
        check(slot && slot->session() != nullptr, "session stored");
    }
    std::_Exit(0);
}

TEST(BandDetectionModelDeathTest, LoadStatesThroughFailureAndSuccess) {
    // The threadsafe style starts the child by running the test binary again, so the child begins
    // with fresh process-wide state; it is also the style gtest gives for children that start
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_states_through_failure_and_success(), ::testing::ExitedWithCode(0), "");
}

TEST(BandDetectionModelDeathTest, BusyLocksSkipWrites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(busy_locks_skip_writes(), ::testing::ExitedWithCode(0), "");
}

#if defined(__linux__)
// The session's threads follow the cores the program may run on, never more than 4: more
// threads than cores only wait for each other.
TEST(BandDetectionSession, ThreadsFollowTheCoresAllowed) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // CPU_COUNT of the affinity mask is the number of cores this thread may run on.
    const int cores = CPU_COUNT(&allowed);
    EXPECT_EQ(dnq_common::image_processing::intra_op_threads(), std::min(cores, 4));

    // This thread held to one of its cores.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keep only the first allowed core.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int held = dnq_common::image_processing::intra_op_threads();
    // The full mask is restored before the expectation, so a mismatch does not leave this thread
    // pinned for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
    // A single allowed core gives a single thread.
    EXPECT_EQ(held, 1);
}
#endif

}  // namespace
