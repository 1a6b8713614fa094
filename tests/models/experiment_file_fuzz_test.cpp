// Bounded random mutation of valid experiment documents: the reader must never crash, and any
// document it accepts must write and read back to the same text. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dnq_common/models/experiment.hpp"

namespace {

using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::Intensity;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_common::models::Uuid;

std::vector<std::string> seed_documents() {
    Experiment experiment;
    experiment.metadata.name = "Fuzz \xC3\xA9 \"q\"";
    experiment.metadata.workspace = "/w";
    experiment.state_file = "/w/e.dnq";
    experiment.current_tab.ind = 1;
    ImageData image;
    image.name = "a.png";
    image.rel_path = "d/a.png";
    Lane lane;
    lane.background_threshold = 12;
    lane.roi = Region{.id = Uuid::new_v4(),
                      .x = 1,
                      .y = 2,
                      .width = 30,
                      .height = 40,
                      .intensity = Intensity{.raw_summed = 1000,
                                             .background = 20,
                                             .pixel_count = 1200,
                                             .loading_factor = 0.75,
                                             .internal_factors = {1.0, 2.5e-7},
                                             .loading_adjusted_internal_factors = {1e23, -3.0}}};
    image.lanes = {lane, Lane{}};
    // The copy is taken before the assignment, while the image has no control yet, so the control
    // copy carries the same name, path and lanes but has no control of its own.
    image.associated_control_image = std::make_unique<ImageData>(image);
    experiment.data.images = {image, ImageData{}};

    std::vector<std::string> seeds;
    seeds.push_back(*experiment.serialize());
    // The same record tree in array form: each record is an array of its fields in order, the root
    // holds the six top-level records, and the UUIDs come braced, upper-case or bare.
    seeds.push_back(
        R"([[1,"Data"],["67e55044-10b1-426f-9247-bb680e5fe0c8","n"],[],[[["i","p",null,[true],)"
        R"([[false,[true,{"None":null}],3,["{67E55044-10B1-426F-9247-BB680E5FE0C8}",1,2,3,4,)"
        R"([5,6,7,null,[null,1],[2]]]]]]]],{},null])");
    // An object root whose unknown key holds a surrogate-pair escape, an exponent and literals,
    // plus a UUID in urn notation, so mutations also reach the value skipper and the UUID parser.
    seeds.push_back(
        " {\n \"x\" : [ {\"y\": \"\\ud83d\\ude00\\n\"}, 1.5e3, true, null ],\n \"metadata\" : "
        "{ \"uuid\" : \"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\" } }\n");
    return seeds;
}

// Short pieces that steer mutations towards the grammar's edges.
constexpr std::string_view tokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "null",
    "true",
    "false",
    "-1",
    "0",
    "4294967296",
    "1e400",
    "1.0",
    "\\u0000",
    "\\ud800",
    "\\udc00",
    "\xC3",
    "\xFF",
    "\n",
    " ",
    "\"name\":",
    "\"roi\":",
    "\"associated_control_image\":",
    "{\"AutoOtsuImage\":null}",
    "[[[[",
    "]]]]",
};

// Applies one to four random edits to a copy of the text; each edit picks a position from 0 to the
// text's length inclusive, so the end can be chosen and truncation or insertion there is possible.
std::string mutate(std::string text, std::mt19937_64& random) {
    const auto pick = [&](std::size_t bound) {
        // A zero bound returns 0 rather than taking a remainder by zero, which an empty text would
        // otherwise cause.
        return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound);
    };
    const std::size_t count = 1 + pick(4);
    for (std::size_t m = 0; m < count; ++m) {
        // When the position equals the length, the two byte edits skip, truncation keeps
        // everything and insertion appends.
        const std::size_t at = pick(text.size() + 1);
        switch (pick(6)) {
            case 0:  // flip a bit
                if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1 << pick(8)));
                break;
            case 1:  // replace a byte with any byte
                if (at < text.size()) text[at] = static_cast<char>(random() & 0xFF);
                break;
            case 2:  // truncate
                text.resize(at);
                break;
            case 3:  // insert a token
                text.insert(at, tokens[pick(std::size(tokens))]);
                break;
            case 4: {  // duplicate a slice
                // The slice runs from the position to at most the end; with "abc" and position 1,
                // a length of 2 copies "bc" and gives "abcbc".
                const std::size_t length = pick(text.size() - std::min(at, text.size()) + 1);
                text.insert(at, text.substr(at, length));
                break;
            }
            default: {  // delete a slice
                // Deletes at most 16 bytes; at the end of the text the bound is 1 and the length
                // 0, so nothing is removed.
                const std::size_t length = pick(std::min<std::size_t>(16, text.size() - at) + 1);
                text.erase(at, length);
                break;
            }
        }
    }
    return text;
}

// Seeds must read before mutation, so a rejection in the loop comes from the edits and not from a
// broken seed.
TEST(ExperimentFileFuzz, MutatedDocumentsNeverCrashAndAcceptedOnesRoundTrip) {
    const std::vector<std::string> seeds = seed_documents();
    for (const std::string& seed : seeds)
        ASSERT_TRUE(Experiment::deserialize(seed).has_value()) << seed;

    // A fixed seed produces the same 4000 documents on every run.
    std::mt19937_64 random(0x5eed'd0c5);
    std::size_t accepted = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        // Each iteration mutates a fresh seed rather than the previous result, cycling through the
        // three seeds in turn.
        const std::string document = mutate(seeds[iteration % seeds.size()], random);
        const auto first = Experiment::deserialize(document);
        if (!first) {
            // A rejection must still report a line of at least 1 and a non-empty message.
            EXPECT_GE(first.error().line, 1u) << document;
            EXPECT_FALSE(first.error().message.empty()) << document;
            continue;
        }
        ++accepted;
        // The comparison is between the first and second writing, not with the mutated input:
        // reading drops unknown keys and fills defaults, so only the written form is expected to
        // be stable.
        const auto written = first->serialize();
        ASSERT_TRUE(written.has_value()) << document;
        const auto second = Experiment::deserialize(*written);
        ASSERT_TRUE(second.has_value()) << *written << "\n" << second.error().message;
        const auto rewritten = second->serialize();
        ASSERT_TRUE(rewritten.has_value());
        ASSERT_EQ(*rewritten, *written) << document;
    }
    // Some mutations keep the document valid (inside unknown values, names, numbers); the
    // round-trip branch must have run.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
