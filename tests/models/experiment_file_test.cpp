// The experiment file: the writer's exact layout, the reader's accept and reject rules, round
// trips, and nesting far deeper than any fixed-limit reader accepts. Expected documents are
// written by hand from the key order and value encodings; error lines and columns are counted by
// hand as the bytes read up to and including the byte where reading stops (a value of the wrong
// kind is read whole first).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/models/experiment.hpp"

namespace {

using dnq_common::models::BackgroundDetectionMethod;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::ReadError;
using dnq_common::models::Region;
using dnq_common::models::TabCategory;
using dnq_common::models::Uuid;

// Non-finite values that the writer turns into null.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

constexpr const char* uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* region_uuid_text = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dereferences without a check, so it is only used on the well-formed literals below.
Uuid uuid(std::string_view text) {
    return *Uuid::parse(text);
}

// On failure it records a test failure and returns an empty string, so the calling test goes on
// and reports its other mismatches.
std::string serialized(const Experiment& experiment) {
    auto text = experiment.serialize();
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
    return text ? *text : std::string();
}

// On failure it records the message and document, then returns a default experiment.
Experiment read(std::string_view text) {
    auto experiment = Experiment::deserialize(text);
    EXPECT_TRUE(experiment.has_value())
        << (experiment ? "" : experiment.error().message) << " in " << text;
    return experiment ? std::move(*experiment) : Experiment{};
}

// One image with a lane carrying every kind of value, and a control copy one level deep.
Experiment layout_experiment() {
    Experiment experiment;
    experiment.current_tab = {.ind = 1,
                              .category = TabCategory::Data,
                              .last_ind = 0,
                              .last_category = TabCategory::Metadata};
    experiment.metadata.uuid = uuid(uuid_text);
    experiment.metadata.name = "Blot \"A\"";
    experiment.metadata.description = "line1\nline2";
    experiment.metadata.workspace = "/data/blots";

    ImageData image;
    image.name = "gel \xC3\xA9.png";
    image.rel_path = "sub/gel \xC3\xA9.png";
    // The control's invert is false while the parent keeps its default true, so the expected text
    // shows which settings belong to which image.
    image.associated_control_image = std::make_unique<ImageData>();
    image.associated_control_image->name = "ctrl.tif";
    image.associated_control_image->rel_path = "ctrl.tif";
    image.associated_control_image->settings.invert = false;

    Lane lane;
    lane.settings.is_open = false;
    lane.settings.background_detection_method = BackgroundDetectionMethod::AutoOtsuImage;
    lane.background_threshold = 17;
    // The factors hold inf and NaN, which must come out as null, and -2.5e-7, which must keep its
    // exponent form.
    lane.roi = Region{.id = uuid(region_uuid_text),
                      .x = 1,
                      .y = 2,
                      .width = 3,
                      .height = 4,
                      .intensity = Intensity{.raw_summed = 100,
                                             .background = 20,
                                             .pixel_count = 12,
                                             .loading_factor = 0.5,
                                             .internal_factors = {1.0, inf},
                                             .loading_adjusted_internal_factors = {nan, -2.5e-7}}};
    image.lanes.push_back(lane);
    // A default lane shows the defaults in the expected text: open, median background method,
    // threshold 0 and a null roi.
    image.lanes.push_back(Lane{});
    experiment.data.images.push_back(std::move(image));
    experiment.state_file = std::string("/data/blots/") + uuid_text + ".dnq";
    return experiment;
}

// Keys in writing order are current_tab, metadata, design, data, analysis and state_file, with no
// whitespace between tokens.
TEST(ExperimentFileWriter, NewExperimentIsOneLineOfSixKeys) {
    Experiment experiment;
    experiment.metadata.uuid = uuid(uuid_text);
    experiment.metadata.workspace = "/ws";
    experiment.state_file = std::string("/ws/") + uuid_text + ".dnq";
    EXPECT_EQ(
        serialized(experiment),
        R"({"current_tab":{"ind":0,"category":"Metadata","last_ind":0,"last_category":"Metadata"},)"
        R"("metadata":{"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"New Experiment",)"
        R"("description":"","workspace":"/ws"},"design":{},"data":{"images":[]},"analysis":{},)"
        R"("state_file":"/ws/67e55044-10b1-426f-9247-bb680e5fe0c8.dnq"})");
}

TEST(ExperimentFileWriter, WritesEveryKeyInOrderWithItsValue) {
    // The control copy is written in full inside its parent, with its own associated_control_image
    // as null and its lanes as an empty list; 1.0 keeps its fraction digit.
    EXPECT_EQ(
        serialized(layout_experiment()),
        R"({"current_tab":{"ind":1,"category":"Data","last_ind":0,"last_category":"Metadata"},)"
        R"("metadata":{"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Blot \"A\"",)"
        R"("description":"line1\nline2","workspace":"/data/blots"},"design":{},"data":{"images":[)"
        "{\"name\":\"gel \xC3\xA9.png\",\"rel_path\":\"sub/gel \xC3\xA9.png\","
        R"("associated_control_image":{"name":"ctrl.tif","rel_path":"ctrl.tif","associated_control_image":null,)"
        R"("settings":{"invert":false,"quantification_method":"ReferenceROIExtrapolation"},"lanes":[]},)"
        R"("settings":{"invert":true,"quantification_method":"ReferenceROIExtrapolation"},"lanes":[)"
        R"({"is_control":false,"settings":{"is_open":false,"background_detection_method":"AutoOtsuImage"},)"
        R"("background_threshold":17,"roi":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1,"y":2,)"
        R"("width":3,"height":4,"intensity":{"raw_summed":100,"background":20,"pixel_count":12,)"
        R"("loading_factor":0.5,"internal_factors":[1.0,null],"loading_adjusted_internal_factors":[null,-2.5e-7]}}},)"
        R"({"is_control":false,"settings":{"is_open":true,)"
        R"("background_detection_method":"MedianPixelsAroundROITopAndBottom"},"background_threshold":0,"roi":null}]}]},)"
        R"("analysis":{},"state_file":"/data/blots/67e55044-10b1-426f-9247-bb680e5fe0c8.dnq"})");
}

// Each case is placed in the description, and the expected value is searched for between the
// description and workspace keys, so a match can only come from that field.
TEST(ExperimentFileWriter, EscapesStrings) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"quotation mark", "a\"b", R"("a\"b")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls as \\u00 with lower-case hex", std::string("\x01\x1f\x0b", 3),
         R"("\u0001\u001f\u000b")"},
        {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
        {"DEL stays a byte", "\x7f", "\"\x7f\""},
        {"slash stays", "a/b", R"("a/b")"},
        {"non-ASCII as UTF-8 bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        Experiment experiment;
        experiment.metadata.description = c.text;
        const std::string text = serialized(experiment);
        EXPECT_NE(text.find(",\"description\":" + c.expected + ",\"workspace\":"),
                  std::string::npos)
            << c.label << ": " << text;
        // And it reads back to the same bytes.
        EXPECT_EQ(read(text).metadata.description, c.text) << c.label;
    }
}

// Invalid UTF-8 in any text field, paths included, makes serialize fail with InvalidData and a
// message naming UTF-8 instead of returning text.
TEST(ExperimentFileWriter, TextThatIsNotUtf8FailsWithoutText) {
    const std::string bad = "bad\xFF";
    struct Case {
        const char* label;
        std::function<void(Experiment&)> spoil;
    };
    const Case cases[] = {
        {"workspace", [&](Experiment& e) { e.metadata.workspace = bad; }},
        {"state_file", [&](Experiment& e) { e.state_file = bad; }},
        {"rel_path", [&](Experiment& e) { e.data.images[0].rel_path = bad; }},
        {"rel_path of a control copy",
         [&](Experiment& e) { e.data.images[0].associated_control_image->rel_path = bad; }},
        {"overlong encoding", [&](Experiment& e) { e.state_file = "\xC0\xAF"; }},
        {"encoded surrogate", [&](Experiment& e) { e.state_file = "\xED\xA0\x80"; }},
        {"truncated sequence", [&](Experiment& e) { e.state_file = "\xE2\x82"; }},
        // Names are text too: a document holding them could not be read back.
        {"image name", [&](Experiment& e) { e.data.images[0].name = bad; }},
        {"experiment name", [&](Experiment& e) { e.metadata.name = bad; }},
    };
    for (const Case& c : cases) {
        Experiment experiment = layout_experiment();
        c.spoil(experiment);
        const auto text = experiment.serialize();
        ASSERT_FALSE(text.has_value()) << c.label;
        EXPECT_EQ(text.error().kind, dnq_common::utils::ErrorKind::InvalidData) << c.label;
        EXPECT_NE(text.error().message.find("UTF-8"), std::string::npos) << c.label;
    }
}

// Signed zeros are kept with their sign; the null list elements read back as NaN, while the null
// loading factor reads back as an absent optional.
TEST(ExperimentFileWriter, NonFiniteFactorsAreWrittenAsNull) {
    Experiment experiment = layout_experiment();
    Intensity& intensity = *experiment.data.images[0].lanes[0].roi->intensity;
    intensity.loading_factor = -inf;
    intensity.internal_factors = {inf, -inf, nan, 0.0, -0.0};
    const std::string text = serialized(experiment);
    EXPECT_NE(text.find(R"("loading_factor":null,"internal_factors":[null,null,null,0.0,-0.0],)"),
              std::string::npos)
        << text;

    const Experiment back = read(text);
    const Intensity& read_intensity = *back.data.images[0].lanes[0].roi->intensity;
    EXPECT_FALSE(read_intensity.loading_factor.has_value());
    ASSERT_EQ(read_intensity.internal_factors.size(), 5u);
    // The list holds plain doubles, so each null takes the place of a NaN.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(read_intensity.internal_factors[i])) << i;
    EXPECT_FALSE(std::signbit(read_intensity.internal_factors[3]));
    EXPECT_TRUE(std::signbit(read_intensity.internal_factors[4]));
    // Writing again gives the same text, so null and NaN map onto each other without drift.
    EXPECT_EQ(serialized(back), text);
}

// Every stored field, unicode text and a two-level control chain come back equal; the run-time
// fields come back with their defaults.
TEST(ExperimentFileRoundTrip, RichExperimentReadsBackEqual) {
    Experiment experiment = layout_experiment();
    Intensity& intensity = *experiment.data.images[0].lanes[0].roi->intensity;
    // These are the smallest subnormal, the largest finite double, a decimal with no exact binary
    // form and a repeating fraction; each must come back bit for bit.
    intensity.internal_factors = {1.0,  -0.0,     4.9406564584124654e-324, 1.7976931348623157e308,
                                  1e23, 1.0 / 3.0};
    intensity.loading_adjusted_internal_factors = {-2.5e-7, 123456.789};
    // The u32 and u64 fields are filled with their maximum values.
    intensity.raw_summed = 4294967295u;
    experiment.current_tab = {.ind = 18446744073709551615ull,
                              .category = TabCategory::Settings,
                              .last_ind = 7,
                              .last_category = TabCategory::Analysis};
    experiment.metadata.name = "Western \xE2\x80\x94 \xCE\xB2-actin \xF0\x9F\xA7\xAA";
    ImageData& control = *experiment.data.images[0].associated_control_image;
    // The control takes a copy of the top image, including that image's own control, and the reset
    // then cuts it, leaving a chain two deep.
    control.associated_control_image = std::make_unique<ImageData>(experiment.data.images[0]);
    control.associated_control_image->associated_control_image.reset();
    ImageData second;
    second.name = "\xE6\xB3\xB3\xE5\x83\x8F.tiff";
    second.rel_path = "a/b/\xE6\xB3\xB3\xE5\x83\x8F.tiff";
    Lane control_lane;
    control_lane.is_control = true;
    control_lane.settings.background_detection_method = BackgroundDetectionMethod::None;
    control_lane.roi = Region{.id = uuid(uuid_text),
                              .x = 4294967295u,
                              .y = 0,
                              .width = 1,
                              .height = 2,
                              .intensity = std::nullopt};
    second.lanes.push_back(control_lane);
    experiment.data.images.push_back(std::move(second));
    // Absent optional paths are written as null and must read back absent.
    experiment.metadata.workspace.reset();
    experiment.state_file.reset();

    const std::string text = serialized(experiment);
    const Experiment back = read(text);
    // Equality covers the stored fields; the loop below checks separately that run-time fields
    // come back at their defaults.
    EXPECT_TRUE(back == experiment);
    EXPECT_EQ(serialized(back), text);
    for (const ImageData& image : back.data.images) {
        EXPECT_FALSE(image.base_path.has_value());
        EXPECT_FALSE(image.processor.has_value());
        EXPECT_EQ(image.load_state, dnq_common::models::ImageLoadState::NotTried);
        EXPECT_FALSE(image.roi_width_parity);
        EXPECT_FALSE(image.roi_height_parity);
    }
}

// One rejection: a substring the message must contain, the line and column where reading stopped,
// and whether the document ended too soon.
struct RejectCase {
    const char* label;
    std::string_view document;
    const char* message;
    std::size_t line;
    std::size_t column;
    bool unexpected_eof;
};

TEST(ExperimentFileReader, RejectsWithMessageAndPlace) {
    const RejectCase cases[] = {
        {"empty text", "", "EOF while parsing a value", 1, 0, true},
        {"only whitespace", " \n ", "EOF while parsing a value", 2, 1, true},
        {"root is a number", "5", "invalid type: integer `5`, expected struct Experiment", 1, 1,
         false},
        {"root is null", "null", "invalid type: null, expected struct Experiment", 1, 4, false},
        {"root is a string", "\"x\"", "invalid type: string \"x\", expected struct Experiment", 1,
         3, false},
        {"trailing characters", "{\"metadata\":{}} x", "trailing characters", 1, 17, false},
        {"two documents", "{}{}", "trailing characters", 1, 3, false},
        {"repeated field key with equal values", "{\"design\":{},\"design\":{}}",
         "duplicate field `design`", 1, 21, false},
        {"repeated key inside a lane",
         "{\"data\":{\"images\":[{\"lanes\":[{\"is_control\":true,\"is_control\":true}]}]}}",
         "duplicate field `is_control`", 1, 60, false},
        {"negative index", "{\"current_tab\":{\"ind\":-1}}",
         "invalid value: integer `-1`, expected u64", 1, 24, false},
        {"index too long for 64 bits", "{\"current_tab\":{\"ind\":18446744073709551616}}",
         "number out of range", 1, 42, false},
        {"threshold with a fraction",
         "{\"data\":{\"images\":[{\"lanes\":[{\"background_threshold\":1.0}]}]}}",
         "invalid type: floating point `1.0`, expected u32", 1, 56, false},
        {"threshold negative",
         "{\"data\":{\"images\":[{\"lanes\":[{\"background_threshold\":-1}]}]}}",
         "invalid value: integer `-1`, expected u32", 1, 55, false},
        {"threshold above 32 bits",
         "{\"data\":{\"images\":[{\"lanes\":[{\"background_threshold\":4294967296}]}]}}",
         "invalid value: integer `4294967296`, expected u32", 1, 63, false},
        {"threshold with exponent",
         "{\"data\":{\"images\":[{\"lanes\":[{\"background_threshold\":1e2}]}]}}",
         "invalid type: floating point `1e2`, expected u32", 1, 56, false},
        {"coordinate as string", "{\"data\":{\"images\":[{\"lanes\":[{\"roi\":{\"x\":\"3\"}}]}]}}",
         "invalid type: string \"3\", expected u32", 1, 44, false},
        {"float too large",
         "{\"data\":{\"images\":[{\"lanes\":[{\"roi\":{\"intensity\":{\"loading_factor\":1e400}}}]}"
         "]}}",
         "number out of range", 1, 72, false},
        {"factor list element a string",
         "{\"data\":{\"images\":[{\"lanes\":[{\"roi\":{\"intensity\":{\"internal_factors\":[1,"
         "\"x\"]}}}]}]}}",
         "invalid type: string \"x\", expected f64", 1, 75, false},
        {"factor list not an array",
         "{\"data\":{\"images\":[{\"lanes\":[{\"roi\":{\"intensity\":{\"internal_factors\":1.5}}}]}"
         "]}}",
         "invalid type: floating point `1.5`, expected a sequence", 1, 72, false},
        {"boolean as string", "{\"data\":{\"images\":[{\"settings\":{\"invert\":\"true\"}}]}}",
         "invalid type: string \"true\", expected a boolean", 1, 47, false},
        {"boolean as number", "{\"data\":{\"images\":[{\"lanes\":[{\"is_control\":1}]}]}}",
         "invalid type: integer `1`, expected a boolean", 1, 44, false},
        {"enumerator in other case",
         "{\"data\":{\"images\":[{\"lanes\":[{\"settings\":{\"background_detection_method\":"
         "\"autootsuimage\"}}]}]}}",
         "unknown variant `autootsuimage`, expected one of `None`, `AutoOtsuImage`, "
         "`MedianPixelsAroundROITopAndBottom`",
         1, 87, false},
        {"enumerator as number", "{\"current_tab\":{\"category\":2}}",
         "invalid type: integer `2`, expected value of enum TabCategory", 1, 28, false},
        {"enumerator object with a value", "{\"current_tab\":{\"category\":{\"Data\":1}}}",
         "invalid type: integer `1`, expected unit variant", 1, 36, false},
        {"enumerator object with two keys",
         "{\"current_tab\":{\"category\":{\"Data\":null,\"Design\":null}}}", "expected `}`", 1, 40,
         false},
        {"enumerator object with unknown name", "{\"current_tab\":{\"category\":{\"data\":null}}}",
         "unknown variant `data`", 1, 34, false},
        {"malformed UUID", "{\"metadata\":{\"uuid\":\"67e55044-10b1-426f-9247\"}}",
         "UUID parsing failed", 1, 45, false},
        {"UUID with a wrong separator",
         "{\"metadata\":{\"uuid\":\"67e55044x10b1-426f-9247-bb680e5fe0c8\"}}",
         "UUID parsing failed", 1, 58, false},
        {"record as a number", "{\"metadata\":7}",
         "invalid type: integer `7`, expected struct ExperimentMetadata", 1, 13, false},
        {"region array one element too many",
         "{\"data\":{\"images\":[{\"lanes\":[{\"roi\":[\"67e55044-10b1-426f-9247-bb680e5fe0c8\",1,"
         "2,3,4,null,5]}]}]}}",
         "invalid length 7, expected struct Region with 6 elements", 1, 90, false},
        {"record without fields given an element", "{\"design\":[1]}",
         "invalid length 1, expected struct Design with 0 elements", 1, 12, false},
        {"path as number", "{\"state_file\":5}",
         "invalid type: integer `5`, expected a path string", 1, 15, false},
        {"name as null", "{\"metadata\":{\"name\":null}}", "invalid type: null, expected a string",
         1, 24, false},
        {"single-quoted key", "{'a':1}", "key must be a string", 1, 2, false},
        {"comment", "{/*c*/}", "key must be a string", 1, 2, false},
        {"trailing comma in object", "{\"metadata\":{},}", "trailing comma", 1, 16, false},
        {"trailing comma in array", "{\"data\":{\"images\":[{},]}}", "trailing comma", 1, 23,
         false},
        {"trailing comma in skipped value", "{\"x\":[1,]}", "trailing comma", 1, 9, false},
        {"missing colon", "{\"metadata\" {}}", "expected `:`", 1, 13, false},
        {"missing comma", "{\"design\":{} \"analysis\":{}}", "expected `,` or `}`", 1, 14, false},
        {"bad literal", "{\"x\":tru}", "expected ident", 1, 9, false},
        {"capitalised literal", "{\"state_file\":Null}", "expected value", 1, 15, false},
        {"NaN literal", "{\"x\":NaN}", "expected value", 1, 6, false},
        {"leading zero", "{\"x\":01}", "invalid number", 1, 7, false},
        {"point without digits", "{\"x\":1.}", "invalid number", 1, 8, false},
        {"plus sign", "{\"x\":+1}", "expected value", 1, 6, false},
        {"lone leading surrogate", "{\"x\":\"\\ud800\"}", "lone leading surrogate", 1, 12, false},
        {"leading surrogate then a letter", "{\"x\":\"\\ud800\\u0041\"}", "lone leading surrogate",
         1, 18, false},
        {"lone trailing surrogate", "{\"x\":\"\\udc00\"}", "lone trailing surrogate", 1, 12, false},
        {"unknown escape", "{\"x\":\"\\q\"}", "invalid escape", 1, 8, false},
        {"short hex escape", "{\"x\":\"\\u12\"}", "invalid escape", 1, 11, false},
        {"control character in string", "{\"x\":\"a\tb\"}", "control character", 1, 8, false},
        {"line feed in string", "{\"x\":\"a\nb\"}", "control character", 2, 0, false},
        {"error on the third line", "{\n  \"metadata\": {\n    \"name\": 5\n  }\n}",
         "invalid type: integer `5`, expected a string", 3, 13, false},
        {"truncated in a string", "{\"metadata\":{\"name\":\"ab", "EOF while parsing a string", 1,
         23, true},
        {"truncated after a colon", "{\"metadata\":", "EOF while parsing a value", 1, 12, true},
        {"truncated object", "{\"metadata\":{}", "EOF while parsing an object", 1, 14, true},
        {"truncated array", "{\"data\":{\"images\":[", "EOF while parsing a list", 1, 19, true},
        {"truncated skipped value", "{\"x\":[[1,", "EOF while parsing a value", 1, 9, true},
        {"truncated in a number", "{\"x\":-", "EOF while parsing a value", 1, 6, true},
    };
    // Messages are matched as substrings, so they may carry more detail than the expected text.
    for (const RejectCase& c : cases) {
        const auto result = Experiment::deserialize(c.document);
        ASSERT_FALSE(result.has_value()) << c.label;
        const ReadError& error = result.error();
        EXPECT_NE(error.message.find(c.message), std::string::npos)
            << c.label << ": " << error.message;
        EXPECT_EQ(error.line, c.line) << c.label << ": " << error.message;
        EXPECT_EQ(error.column, c.column) << c.label << ": " << error.message;
        EXPECT_EQ(error.unexpected_eof, c.unexpected_eof) << c.label;
    }
}

// These bytes are rejected inside a string under an unknown key, under a known field and inside a
// key alike.
TEST(ExperimentFileReader, RejectsBytesThatAreNotUtf8InStrings) {
    const char* cases[] = {
        "{\"x\":\"\xFF\"}",              // never a UTF-8 byte
        "{\"x\":\"\xC0\xAF\"}",          // overlong
        "{\"x\":\"\xED\xA0\x80\"}",      // encoded surrogate
        "{\"x\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"x\":\"\xC3(\"}",             // missing continuation
        "{\"metadata\":{\"name\":\"\x80\"}}",
        "{\"\xFE\":1}",  // in a key
    };
    for (const char* document : cases) {
        const auto result = Experiment::deserialize(document);
        ASSERT_FALSE(result.has_value()) << document;
        EXPECT_NE(result.error().message.find("invalid UTF-8"), std::string::npos)
            << result.error().message;
    }
}

// An upper-case UUID is accepted, and every key left out takes its default.
TEST(ExperimentFileReader, DocumentWithOnlyMetadata) {
    const Experiment experiment = read(
        R"({"metadata":{"uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8","name":"M","description":"d","workspace":"/w"}})");
    EXPECT_TRUE(experiment.data.images.empty());
    EXPECT_EQ(experiment.current_tab.category, TabCategory::Metadata);
    EXPECT_EQ(experiment.current_tab.ind, 0u);
    EXPECT_FALSE(experiment.state_file.has_value());
    EXPECT_EQ(experiment.metadata.uuid.to_string(), uuid_text);
    EXPECT_EQ(experiment.metadata.name, "M");
    EXPECT_EQ(experiment.metadata.description, "d");
    EXPECT_EQ(experiment.metadata.workspace, std::filesystem::path("/w"));
}

// Upper case, braces, the urn prefix and the form without hyphens all parse, and each is written
// back as lower-case text with hyphens.
TEST(ExperimentFileReader, UuidNotationsReadAndAreWrittenLowerCase) {
    const char* notations[] = {
        "67E55044-10B1-426F-9247-BB680E5FE0C8",   "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c8",
    };
    for (const char* notation : notations) {
        const Experiment experiment =
            read(std::string(R"({"metadata":{"uuid":")") + notation + "\"}}");
        EXPECT_NE(serialized(experiment).find(std::string("\"uuid\":\"") + uuid_text + "\""),
                  std::string::npos)
            << notation;
    }
}

// An empty roi object still yields a region, with a fresh non-nil id and no intensity.
TEST(ExperimentFileReader, MissingKeysTakeDefaults) {
    const Experiment experiment = read(R"({"data":{"images":[{"lanes":[{"roi":{}}]}]}})");
    const ImageData& image = experiment.data.images.at(0);
    EXPECT_EQ(experiment.metadata.name, "New Experiment");
    EXPECT_EQ(image.name, "Unnamed");
    EXPECT_TRUE(image.rel_path.empty());
    EXPECT_TRUE(image.settings.invert);
    EXPECT_FALSE(image.associated_control_image);
    const Lane& lane = image.lanes.at(0);
    EXPECT_FALSE(lane.is_control);
    EXPECT_TRUE(lane.settings.is_open);
    EXPECT_EQ(lane.settings.background_detection_method,
              BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom);
    EXPECT_EQ(lane.background_threshold, 0u);
    ASSERT_TRUE(lane.roi.has_value());
    EXPECT_FALSE(lane.roi->intensity.has_value());
    EXPECT_NE(lane.roi->id, Uuid{});
}

// A UUID left out is drawn anew on every read, for the experiment and for each region, whether the
// region was written as an object or as an array.
TEST(ExperimentFileReader, MissingIdsDrawFreshUuidsAtEachRead) {
    const char* document =
        R"({"metadata":{},"data":{"images":[{"lanes":[{"roi":{"x":1}},{"roi":[]}]}]}})";
    const Experiment first = read(document);
    const Experiment second = read(document);
    const Uuid a = first.data.images.at(0).lanes.at(0).roi->id;
    const Uuid b = first.data.images.at(0).lanes.at(1).roi->id;
    const Uuid c = second.data.images.at(0).lanes.at(0).roi->id;
    EXPECT_NE(a, Uuid{});
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(first.metadata.uuid, second.metadata.uuid);
    // The high nibble of byte 6 holds the UUID version.
    EXPECT_EQ(a.bytes[6] >> 4, 4) << "version 4";
}

TEST(ExperimentFileReader, ArrayFormsReadLikeObjectForms) {
    const std::string object_form =
        std::string(
            R"({"current_tab":{"ind":3,"category":"Data","last_ind":1,"last_category":"Design"},)") +
        R"("metadata":{"uuid":")" + uuid_text +
        R"(","name":"n","description":"d","workspace":null},"design":{},)" +
        R"("data":{"images":[{"name":"img","rel_path":"a.png","associated_control_image":)" +
        R"({"name":"c","rel_path":"c.png","associated_control_image":null,"settings":{"invert":true,)" +
        R"("quantification_method":"ReferenceROIExtrapolation"},"lanes":[]},)" +
        R"("settings":{"invert":false,"quantification_method":"ReferenceROIExtrapolation"},)" +
        R"("lanes":[{"is_control":true,"settings":{"is_open":false,"background_detection_method":"None"},)" +
        R"("background_threshold":7,"roi":{"id":")" + region_uuid_text +
        R"(","x":1,"y":2,"width":3,"height":4,"intensity":{"raw_summed":10,"background":5,"pixel_count":6,)" +
        R"("loading_factor":0.5,"internal_factors":[1.0,2.0],"loading_adjusted_internal_factors":[]}}}]}]},)" +
        R"("analysis":{},"state_file":"/s.dnq"})";
    // The control image is given by name and path alone, and design and analysis appear as empty
    // arrays; missing trailing fields take their defaults, and [1,2.0] reads as the same doubles
    // the object form holds.
    const std::string array_form =
        std::string(R"([[3,"Data",1,"Design"],[")") + uuid_text +
        R"(","n","d",null],[],[[["img","a.png",["c","c.png"],)" +
        R"([false,"ReferenceROIExtrapolation"],[[true,[false,"None"],7,[")" + region_uuid_text +
        R"(",1,2,3,4,[10,5,6,0.5,[1,2.0],[]]]]]]]],[],"/s.dnq"])";
    // The object form equals the writer's own output, so it serves as the canonical text that the
    // array form must reproduce.
    const std::string expected = serialized(read(object_form));
    EXPECT_EQ(expected, object_form);
    EXPECT_EQ(serialized(read(array_form)), expected);
    // Short arrays take defaults for the missing trailing fields.
    const Experiment short_form = read(R"([[5],[],[],[[["x"]]]])");
    EXPECT_EQ(short_form.current_tab.ind, 5u);
    EXPECT_EQ(short_form.current_tab.category, TabCategory::Metadata);
    EXPECT_EQ(short_form.data.images.at(0).name, "x");
    EXPECT_TRUE(short_form.data.images.at(0).settings.invert);
}

TEST(ExperimentFileReader, AcceptedForms) {
    struct Case {
        const char* label;
        std::string document;
        std::function<void(const Experiment&)> check;
    };
    // Each case's document holds exactly one image with one lane, so these accessors reach it
    // directly.
    const auto lane_of = [](const Experiment& e) -> const Lane& {
        return e.data.images.at(0).lanes.at(0);
    };
    const auto intensity_of = [&](const Experiment& e) -> const Intensity& {
        return *lane_of(e).roi->intensity;
    };
    const std::string lane = R"({"data":{"images":[{"lanes":[)";
    const std::string lane_end = "]}]}}";
    // An enumerator is accepted as a string or as an object with one key whose value is null;
    // 1e-400 underflows to 0.0 although 1e400 is rejected; a null list element reads as NaN;
    // unknown keys may repeat although known fields may not.
    const Case cases[] = {
        {"enumerator as a one-key object",
         lane + R"({"settings":{"background_detection_method":{"AutoOtsuImage":null}}})" + lane_end,
         [&](const Experiment& e) {
             EXPECT_EQ(lane_of(e).settings.background_detection_method,
                       BackgroundDetectionMethod::AutoOtsuImage);
         }},
        {"enumerator as a string",
         lane + R"({"settings":{"background_detection_method":"AutoOtsuImage"}})" + lane_end,
         [&](const Experiment& e) {
             EXPECT_EQ(lane_of(e).settings.background_detection_method,
                       BackgroundDetectionMethod::AutoOtsuImage);
         }},
        {"tab enumerator object with spaces",
         R"({"current_tab":{"category":{ "Analysis" : null }}})",
         [](const Experiment& e) { EXPECT_EQ(e.current_tab.category, TabCategory::Analysis); }},
        {"largest 32-bit threshold", lane + R"({"background_threshold":4294967295})" + lane_end,
         [&](const Experiment& e) { EXPECT_EQ(lane_of(e).background_threshold, 4294967295u); }},
        {"largest 64-bit index", R"({"current_tab":{"ind":18446744073709551615}})",
         [](const Experiment& e) { EXPECT_EQ(e.current_tab.ind, 18446744073709551615ull); }},
        {"floats from integers, exponents and underflow",
         lane +
             R"({"roi":{"intensity":{"loading_factor":3,"internal_factors":[1E2,-0.0,1e-400,5e-324,null]}}})" +
             lane_end,
         [&](const Experiment& e) {
             const Intensity& i = intensity_of(e);
             EXPECT_EQ(i.loading_factor, 3.0);
             ASSERT_EQ(i.internal_factors.size(), 5u);
             EXPECT_EQ(i.internal_factors[0], 100.0);
             EXPECT_TRUE(std::signbit(i.internal_factors[1]));
             EXPECT_EQ(i.internal_factors[2], 0.0);
             EXPECT_EQ(i.internal_factors[3], 4.9406564584124654e-324);
             EXPECT_TRUE(std::isnan(i.internal_factors[4]));
         }},
        {"null loading factor is absent",
         lane + R"({"roi":{"intensity":{"loading_factor":null}}})" + lane_end,
         [&](const Experiment& e) { EXPECT_FALSE(intensity_of(e).loading_factor.has_value()); }},
        {"unknown keys with any value at every level",
         R"({"z":{"a":[1,{"b":null}],"c":"\u00e9"},"current_tab":{"q":[],"ind":2},"metadata":{"e":1e5},)"
         R"("design":{"x":true},"analysis":{"y":false},"data":{"w":"","images":[{"v":{},"lanes":[)"
         R"({"u":-1.5e3,"roi":{"t":[[]],"intensity":{"s":"\"","raw_summed":9}}}]}]}})",
         [&](const Experiment& e) {
             EXPECT_EQ(e.current_tab.ind, 2u);
             EXPECT_EQ(intensity_of(e).raw_summed, 9u);
         }},
        {"the same unknown key twice", R"({"z":1,"z":1,"current_tab":{"q":1,"q":2}})",
         [](const Experiment& e) { EXPECT_TRUE(e.data.images.empty()); }},
        {"whitespace around every token",
         " \t\r\n{ \"current_tab\" :\n{ \"ind\" : 4 , \"category\" : \"Data\" } }\n",
         [](const Experiment& e) {
             EXPECT_EQ(e.current_tab.ind, 4u);
             EXPECT_EQ(e.current_tab.category, TabCategory::Data);
         }},
        {"escapes in keys and values",
         R"({"metadata":{"na\u006de":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"}})",
         [](const Experiment& e) {
             EXPECT_EQ(e.metadata.name, "\xC3\xA9\xF0\x9F\x98\x80/\"\\\b\f\n\r\t");
         }},
        {"NUL escape in a path", R"({"state_file":"a\u0000b"})",
         [](const Experiment& e) { EXPECT_EQ(e.state_file->native(), std::string("a\0b", 3)); }},
        {"null optional values", R"({"state_file":null,"metadata":{"workspace":null}})",
         [](const Experiment& e) {
             EXPECT_FALSE(e.state_file.has_value());
             EXPECT_FALSE(e.metadata.workspace.has_value());
         }},
        {"empty object root", "{}",
         [](const Experiment& e) { EXPECT_TRUE(e.data.images.empty()); }},
        {"empty array root", "[]",
         [](const Experiment& e) { EXPECT_FALSE(e.state_file.has_value()); }},
        {"indexes beyond the images are kept", R"({"current_tab":{"ind":99,"category":"Data"}})",
         [](const Experiment& e) { EXPECT_EQ(e.current_tab.ind, 99u); }},
    };
    // Each case must read, and its check then inspects the fields it concerns.
    for (const Case& c : cases) {
        const auto result = Experiment::deserialize(c.document);
        ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().message << " at "
                                        << result.error().line << ":" << result.error().column;
        c.check(*result);
    }
}

// A chain of control copies `depth` deep under one image.
Experiment chained_experiment(std::size_t depth) {
    // Each level below the root gets a name from its depth and one default lane, so the deepest
    // level can be found and checked after reading.
    Experiment experiment;
    experiment.metadata.uuid = uuid(uuid_text);
    ImageData root;
    root.name = "level 0";
    ImageData* tail = &root;
    for (std::size_t level = 1; level <= depth; ++level) {
        tail->associated_control_image = std::make_unique<ImageData>();
        tail = tail->associated_control_image.get();
        tail->name = "level " + std::to_string(level);
        tail->lanes.emplace_back();
    }
    experiment.data.images.push_back(std::move(root));
    return experiment;
}

// Counts the links below the image; the image itself is not counted.
std::size_t chain_depth(const ImageData& image) {
    std::size_t depth = 0;
    for (const ImageData* p = image.associated_control_image.get(); p != nullptr;
         p = p->associated_control_image.get()) {
        ++depth;
    }
    return depth;
}

TEST(ExperimentFileNesting, DeepControlCopiesWrittenReadBack) {
    // A chain 1000 deep must be written and read back unchanged, down to the last level's name and
    // lane.
    const Experiment experiment = chained_experiment(1000);
    const std::string text = serialized(experiment);
    const Experiment back = read(text);
    ASSERT_EQ(back.data.images.size(), 1u);
    EXPECT_EQ(chain_depth(back.data.images[0]), 1000u);
    const ImageData* deepest = &back.data.images[0];
    while (deepest->associated_control_image) deepest = deepest->associated_control_image.get();
    EXPECT_EQ(deepest->name, "level 1000");
    EXPECT_EQ(deepest->lanes.size(), 1u);
    EXPECT_EQ(serialized(back), text);
}

// Nesting depth for the stress documents, far beyond a stack-bound recursive reader.
constexpr std::size_t garbage_depth = 100000;

TEST(ExperimentFileNesting, HundredThousandLevelsUnderAnUnknownKeyAreSkipped) {
    // The key after the skipped value must still be read, which shows the skipper consumed exactly
    // up to the matching close.
    const std::string arrays = R"({"x":)" + std::string(garbage_depth, '[') +
                               std::string(garbage_depth, ']') + R"(,"current_tab":{"ind":1}})";
    EXPECT_EQ(read(arrays).current_tab.ind, 1u);

    std::string objects = R"({"x":)";
    for (std::size_t i = 0; i < garbage_depth; ++i) objects += R"({"a":)";
    // The string "null" ends the innermost object, 100000 braces close the nested objects, and the
    // last brace closes the root.
    objects += "null" + std::string(garbage_depth, '}') + "}";
    EXPECT_TRUE(Experiment::deserialize(objects).has_value());
}

TEST(ExperimentFileNesting, HundredThousandOpenLevelsFailCleanly) {
    // The unclosed value sits under an unknown key and must end in a clean end-of-input error
    // rather than a crash.
    const std::string unclosed = R"({"x":)" + std::string(garbage_depth, '[');
    const auto skipped = Experiment::deserialize(unclosed);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_TRUE(skipped.error().unexpected_eof);

    // An array root takes the array form: its first element is current_tab, whose first element is
    // the u64 index, so the error names u64 rather than the end of input.
    const auto at_root = Experiment::deserialize(std::string(garbage_depth, '['));
    ASSERT_FALSE(at_root.has_value());
    EXPECT_NE(at_root.error().message.find("expected u64"), std::string::npos)
        << at_root.error().message;
}

// Control copies nested 100,000 deep: read on the reader's own stack, then a fault at the very
// end drops the whole partial chain without recursing through it.
TEST(ExperimentFileNesting, HundredThousandControlCopiesThenAFaultFailCleanly) {
    // Each repetition opens an image with one empty lane and starts its control copy, so the chain
    // grows one level per repetition.
    std::string document = R"({"data":{"images":[)";
    for (std::size_t i = 0; i < garbage_depth; ++i)
        document += R"({"lanes":[{}],"associated_control_image":)";
    document += "null";
    document += std::string(garbage_depth, '}');
    // Closes the images list and data, then gives state_file a number, so the fault comes only
    // after the whole chain has been read.
    document += "]},\"state_file\":7}";
    const auto result = Experiment::deserialize(document);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("expected a path string"), std::string::npos)
        << result.error().message;

    // The same chain truncated in the middle.
    const auto truncated =
        Experiment::deserialize(std::string_view(document).substr(0, document.size() / 2));
    ASSERT_FALSE(truncated.has_value());
    EXPECT_TRUE(truncated.error().unexpected_eof);
}

}  // namespace
