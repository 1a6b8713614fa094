// The persisted application state under the store key "app": what is written, and the reading
// rules (order, defaults, repeated keys, unknown features, wrong types, a busy settings lock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dnq_common/models/app.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/platform/logging.hpp"

namespace {

using dnq_common::models::AppState;
using dnq_common::models::AppStats;
using dnq_common::models::Feature;
using dnq_common::models::feature_enabled;
using dnq_common::models::set_feature_enabled;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Midnight UTC of the given civil date, built through sys_days. A fixed start keeps the written
// year and runtime the same whenever the test runs.
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day) {
    return std::chrono::sys_days{std::chrono::year{year} / month / day};
}

// The year of the present moment as the library computes it. Reads that give no start year, or
// give the current one, are expected to end with this value.
int current_year() {
    return dnq_common::models::utc_year(std::chrono::system_clock::now());
}

// Statistics with the counters 1 to 4 and 3.0 hours. `extra` is pasted before the closing brace,
// so it must begin with a comma: ",\"future\":1" ends the object as
// ...,"opened_image_count":4,"future":1}. Tests check opened_image_count == 4 to tell that this
// object was taken and not a default.
std::string stats_text(int year, const std::string& extra = "") {
    return "{\"last_start_year\":" + std::to_string(year) +
           ",\"runtime_hrs\":3.0,\"new_experiment_count\":1,\"new_image_count\":2,"
           "\"opened_experiment_count\":3,\"opened_image_count\":4" +
           extra + "}";
}

// A complete metadata record. Reads check its name "Blots" and its workspace "/data/ws".
const std::string kMeta =
    R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Blots","description":"d","workspace":"/data/ws"})";
// Switches the one feature off. Each case sets the feature on before reading, so finding it off
// afterwards shows the settings were read and put in force.
const std::string kSettingsOff = R"({"features":{"AiBandDetection":false}})";

// The feature switch is global and not part of AppState. Each test therefore starts and ends with
// it on, so a read in one test cannot change what the next test sees.
class AppStateStore : public ::testing::Test {
  protected:
    void SetUp() override { set_feature_enabled(Feature::AiBandDetection, true); }
    void TearDown() override { set_feature_enabled(Feature::AiBandDetection, true); }
};

TEST_F(AppStateStore, WritesTheKeysInOrder) {
    // Worked by hand: a fresh start at 2024-06-01, written 1800.4 s later (1800 whole seconds,
    // 0.5 h).
    AppState state;
    const auto start = utc(2024, 6, 1);
    // A fresh AppStats starts its session at `start`, with every counter at zero and the start
    // year 2024.
    state.stats = AppStats(start);
    // serialize takes the current time from `clock`, so the runtime written is the span from the
    // session start to this fixed time.
    state.clock = [&] { return start + std::chrono::milliseconds(1'800'400); };
    auto text = state.serialize();
    ASSERT_TRUE(text.has_value());
    // The keys come in a fixed order: metadata (null when absent), then stats, then settings. The
    // feature reads true because SetUp switched it on.
    EXPECT_EQ(*text, R"({"current_experiment_metadata":null,"stats":{"last_start_year":2024,)"
                     R"("runtime_hrs":0.5,"new_experiment_count":0,"new_image_count":0,)"
                     R"("opened_experiment_count":0,"opened_image_count":0},)"
                     R"("settings":{"features":{"AiBandDetection":true}}})");

    dnq_common::models::ExperimentMetadata metadata;
    metadata.uuid = dnq_common::models::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
    // The quotes in the name must come out escaped. The description is left unset and is written
    // as an empty string.
    metadata.name = "Blots \"7\"";
    metadata.workspace = "/data/ws";
    state.current_experiment_metadata = metadata;
    text = state.serialize();
    ASSERT_TRUE(text.has_value());
    // Only the prefix is checked; the stats and settings that follow are the same as in the first
    // write.
    EXPECT_THAT(*text,
                StartsWith(R"({"current_experiment_metadata":{"uuid":"0f8fad5b-d9cb-469f-a165-)"
                           R"(70867728950e","name":"Blots \"7\"","description":"",)"
                           R"("workspace":"/data/ws"},"stats":)"));
}

TEST_F(AppStateStore, RoundTripsInAnyOrderWithExtraKeys) {
    const int year = current_year();
    struct Case {
        const char* label;
        std::string text;
    };
    // All four texts must read to the same state. In the last one the whole stats object appears
    // twice and the second one (year) wins over the first (year - 5). A counter repeated inside
    // one stats object instead fails the read, as the next test shows.
    const Case cases[] = {
        {"written order", "{\"current_experiment_metadata\":" + kMeta + ",\"stats\":" +
                              stats_text(year) + ",\"settings\":" + kSettingsOff + "}"},
        {"reverse order", "{\"settings\":" + kSettingsOff + ",\"stats\":" + stats_text(year) +
                              ",\"current_experiment_metadata\":" + kMeta + "}"},
        {"extra keys everywhere",
         "{\"x\":[1,{\"y\":null}],\"current_experiment_metadata\":" + kMeta +
             ",\"z\":\"t\",\"stats\":" + stats_text(year, ",\"future\":1") +
             ",\"settings\":{\"more\":true,\"features\":{\"AiBandDetection\":false}},\"w\":0}"},
        {"stats twice: the later one holds",
         "{\"stats\":" + stats_text(year - 5) + ",\"current_experiment_metadata\":" + kMeta +
             ",\"stats\":" + stats_text(year) + ",\"settings\":" + kSettingsOff + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset for each case, because the previous case switched the feature off.
        set_feature_enabled(Feature::AiBandDetection, true);
        auto state = AppState::deserialize(c.text);
        ASSERT_TRUE(state.has_value());
        ASSERT_TRUE(state->current_experiment_metadata.has_value());
        EXPECT_EQ(state->current_experiment_metadata->name, "Blots");
        EXPECT_EQ(state->current_experiment_metadata->workspace, std::filesystem::path("/data/ws"));
        EXPECT_EQ(state->stats.last_start_year, year);
        EXPECT_EQ(state->stats.runtime_hrs, 3.0);
        EXPECT_EQ(state->stats.opened_image_count, 4U);
        // Off here shows that the read applied kSettingsOff to the global switch, not only to the
        // returned value.
        EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    }
}

TEST_F(AppStateStore, UnreadableTextFailsWithTheLogLine) {
    const int year = current_year();
    struct Case {
        const char* label;
        std::string text;
    };
    // Each text must fail. Repeats inside one object are rejected (a counter, a metadata key, the
    // features map). Unknown feature names and non-boolean feature values are rejected. Counters
    // must be non-negative whole numbers, and nesting that is too deep fails both at the top level
    // and under a known key.
    const Case cases[] = {
        {"empty", ""},
        {"garbage", "\x01\x02 not json"},
        {"truncated", "{\"stats\":" + stats_text(year).substr(0, 20)},
        {"not an object", "[1,2]"},
        {"counter given twice", "{\"stats\":" + stats_text(year, ",\"new_image_count\":9") + "}"},
        {"metadata key twice", R"({"current_experiment_metadata":{"name":"a","name":"b"}})"},
        {"features twice", R"({"settings":{"features":{},"features":{}}})"},
        {"unknown feature", R"({"settings":{"features":{"TurboMode":true}}})"},
        {"feature not a boolean", R"({"settings":{"features":{"AiBandDetection":1}}})"},
        {"negative counter", R"({"stats":{"new_image_count":-1}})"},
        {"fractional counter", R"({"stats":{"new_image_count":1.5}})"},
        {"text counter", R"({"stats":{"new_image_count":"1"}})"},
        {"bad uuid", R"({"current_experiment_metadata":{"uuid":"nope"}})"},
        {"deep nesting", std::string(10000, '[')},
        {"deep nesting under a known key",
         R"({"stats":{"new_image_count":)" + std::string(100, '[') + std::string(100, ']') + "}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts off, so a failed read that put the default (on) in force would be caught by the
        // check at the end.
        set_feature_enabled(Feature::AiBandDetection, false);
        // Collects log lines while in scope; the count of exactly one shows each failure is logged
        // once.
        dnq_common::platform::logging::CaptureLog capture;
        auto state = AppState::deserialize(c.text);
        ASSERT_FALSE(state.has_value());
        // The returned error carries only this fixed text; the cause follows ": " in the log line.
        EXPECT_EQ(state.error().message, "Failed to deserialize AppState");
        ASSERT_EQ(capture.lines().size(), 1U);
        EXPECT_THAT(capture.lines()[0],
                    StartsWith("ERROR [dnq_common::models::app] Failed to deserialize AppState: "));
        EXPECT_FALSE(feature_enabled(Feature::AiBandDetection))
            << "settings must stay as they were";
    }
}

// A value nested deeper than the reader builds, under a key it drops, costs nothing; the
// reader goes through it without recursion however deep it is.
TEST_F(AppStateStore, DeepValuesUnderUnknownKeysAreDropped) {
    const int year = current_year();
    struct Case {
        const char* label;
        std::string text;
    };
    // The same 100 levels of arrays fail the previous test under a known counter, but here they
    // sit under keys the reader drops.
    const std::string deep_array = std::string(100, '[') + std::string(100, ']');
    std::string deep_object;
    // 200000 nested objects, each opened with {"k":, with 1 at the bottom. The read must get past
    // all of them to reach the record's closing brace.
    for (int i = 0; i < 200000; ++i) deep_object += "{\"k\":";
    deep_object += "1";
    for (int i = 0; i < 200000; ++i) deep_object += "}";
    const Case cases[] = {
        {"under an extra key of the record", R"({"extra":)" + deep_array + R"(,"stats":)" +
                                                 stats_text(year) + R"(,"settings":)" +
                                                 kSettingsOff + "}"},
        {"very deep, after the keys", R"({"stats":)" + stats_text(year) + R"(,"settings":)" +
                                          kSettingsOff + R"(,"extra":)" + deep_object + "}"},
        {"under an unknown key of the statistics",
         R"({"stats":)" + stats_text(year, R"(,"later":)" + deep_array) + R"(,"settings":)" +
             kSettingsOff + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset to on for each case. Off afterwards shows that the settings were applied although
        // a deep value came before or after them.
        set_feature_enabled(Feature::AiBandDetection, true);
        auto state = AppState::deserialize(c.text);
        ASSERT_TRUE(state.has_value());
        // 4 shows the stats object was read even when the deep value sat inside it under an
        // unknown key.
        EXPECT_EQ(state->stats.opened_image_count, 4U);
        EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    }
}

// Text after the record fails the read (with the log line, the default state is used) once the
// settings read have been put in force; they stay.
TEST_F(AppStateStore, TextAfterTheRecordFailsButKeepsTheSettingsRead) {
    struct Case {
        const char* label;
        std::string text;
        // `starting` is the switch before the read; `after` is the value expected once the read
        // has failed.
        bool starting;
        bool after;
    };
    // In the first case the settings are applied before the second record is found, so the switch
    // stays off. In the second case the record has no settings, the default (on) is put in force,
    // and only then does the trailing text fail the read.
    const Case cases[] = {
        {"settings off, then a second record", R"({"settings":)" + kSettingsOff + "} {}", true,
         false},
        {"no settings: the default is in force", "{} trailing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        set_feature_enabled(Feature::AiBandDetection, c.starting);
        dnq_common::platform::logging::CaptureLog capture;
        auto state = AppState::deserialize(c.text);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().message, "Failed to deserialize AppState");
        EXPECT_THAT(capture.lines(),
                    Contains(StartsWith(
                        "ERROR [dnq_common::models::app] Failed to deserialize AppState: ")));
        EXPECT_EQ(feature_enabled(Feature::AiBandDetection), c.after);
    }
}

TEST_F(AppStateStore, MissingPartsTakeTheirDefaults) {
    // Set off first, so finding it on shows that absent settings restore the default.
    set_feature_enabled(Feature::AiBandDetection, false);
    auto state = AppState::deserialize(R"({"current_experiment_metadata":{"workspace":"/w"}})");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection)) << "no settings: the default holds";
    ASSERT_TRUE(state->current_experiment_metadata.has_value());
    // A metadata object holding only a workspace keeps that workspace and takes the default name
    // and an empty description.
    EXPECT_EQ(state->current_experiment_metadata->name, "New Experiment");
    EXPECT_EQ(state->current_experiment_metadata->description, "");
    EXPECT_EQ(state->current_experiment_metadata->workspace, std::filesystem::path("/w"));
    // With no stats key, the start year is the current year and every counter is zero.
    EXPECT_EQ(state->stats.last_start_year, current_year());
    EXPECT_EQ(state->stats.new_experiment_count, 0U);

    // Unlike absent settings, an empty features map counts every feature as off.
    auto empty_map = AppState::deserialize(R"({"settings":{"features":{}}})");
    ASSERT_TRUE(empty_map.has_value());
    EXPECT_FALSE(feature_enabled(Feature::AiBandDetection)) << "an empty map switches all off";

    // A feature name repeated inside the map is allowed and the later value wins, whereas the
    // features key itself given twice fails the read.
    auto repeated = AppState::deserialize(
        R"({"settings":{"features":{"AiBandDetection":false,"AiBandDetection":true}}})");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_TRUE(feature_enabled(Feature::AiBandDetection)) << "a repeated feature keeps the later";
}

TEST_F(AppStateStore, RuntimeAddsTheSessionToTheRestoredHours) {
    // The restored stats carry 3.0 hours.
    auto state = AppState::deserialize("{\"stats\":" + stats_text(current_year()) + "}");
    ASSERT_TRUE(state.has_value());
    // on_load is given the session start, so the session counted here runs from it to written_at.
    state->stats.on_load(state->stats.session_start);
    const auto written_at = state->stats.session_start + std::chrono::milliseconds(1'800'400);
    state->clock = [&] { return written_at; };
    // 3.0 restored hours plus the 0.5 h of this session gives the 3.5 checked below.
    auto text = state->serialize();
    ASSERT_TRUE(text.has_value());
    EXPECT_THAT(*text, HasSubstr("\"runtime_hrs\":3.5,"));
}

TEST_F(AppStateStore, BusySettingsLock) {
    // Off, so the default (on) written while the lock is held can be seen in the text.
    set_feature_enabled(Feature::AiBandDetection, false);
    AppState state;
    {
        // The returned holder keeps the settings lock until the end of this block; serialize and
        // deserialize below find it busy.
        auto held = dnq_common::models::try_lock_global_app_settings();
        ASSERT_TRUE(held.has_value());
        dnq_common::platform::logging::CaptureLog capture;
        auto text = state.serialize();
        // Writing still succeeds: the default settings are written and a warning is logged in
        // place of the live ones.
        ASSERT_TRUE(text.has_value());
        EXPECT_THAT(*text, HasSubstr(R"("settings":{"features":{"AiBandDetection":true}})"));
        EXPECT_THAT(capture.lines(),
                    Contains("WARN [dnq_common::models::app] Failed to acquire lock on app "
                             "settings, serializing default. Preferences may be lost."));
        // Reading while the lock is held drops the restored settings.
        EXPECT_TRUE(AppState::deserialize(R"({"settings":{"features":{}}})").has_value());
    }
    // After the block, the switch holds the value set before it.
    EXPECT_FALSE(feature_enabled(Feature::AiBandDetection));
    auto text = state.serialize();
    ASSERT_TRUE(text.has_value());
    // With the lock released, serialize writes the live value again.
    EXPECT_THAT(*text, HasSubstr(R"("AiBandDetection":false)")) << "the next write is live again";
}

TEST_F(AppStateStore, PathThatIsNotUtf8CannotBeWritten) {
    AppState state;
    dnq_common::models::ExperimentMetadata metadata;
    // The bytes 0xff 0xfe make the path invalid UTF-8, and serialize then returns no value.
    metadata.workspace = std::filesystem::path(std::string("/data/\xff\xfe"));
    state.current_experiment_metadata = metadata;
    EXPECT_FALSE(state.serialize().has_value());
}

}  // namespace
