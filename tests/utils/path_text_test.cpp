/*
 * Tests the path and text helpers against tables of cases. feed_path is checked by recording the
 * exact byte stream it hands to a HashSink. path_components_equal is checked on path pairs in both
 * orders. is_valid_utf8 is checked against well-formed and malformed sequences, and debug_text
 * against the quoted, escaped form it returns. Each failure is labelled with its case, so one bad
 * entry does not hide the rest.
 */
#include "dnq_common/utils/path_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dnq_common::utils {
namespace {

// Keeps every byte fed, in order.
class RecordingSink final : public HashSink {
  public:
    std::string bytes;
    // Appends each chunk in call order, so the string ends up holding the whole stream the sink
    // received, with nothing between chunks.
    void write(std::span<const std::uint8_t> data) override {
        bytes.append(data.begin(), data.end());
    }
};

std::string fed_bytes(const std::filesystem::path& path) {
    // A fresh sink per call, so each case sees only the bytes fed for its own path.
    RecordingSink sink;
    feed_path(sink, path);
    return sink.bytes;
}

// The final word, little-endian.
std::string word(std::uint64_t value) {
    std::string bytes;
    // Shifting by 8*i takes the least significant byte first. For example, word(1) is 01 followed
    // by seven zero bytes, and word(0x5000000000000000) ends in 0x50.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// Pieces are fed back to back with no separator byte. That is why "a/b" and "ab" both feed "ab"
// and differ only in the final word, 0x5000000000000000 against 0x8000000000000000.
TEST(PathFeed, FeedsPiecesThenTheRotatedLengthWord) {
    // Words worked by hand: c = rotr(c + length, 2) per piece.
    //   one piece of 1:  rotr(1, 2) = 0x4000000000000000
    //   then one of 1:   rotr(0x4000000000000001, 2) = 0x5000000000000000
    //   then one of 2:   rotr(0x4000000000000002, 2) = 0x9000000000000000
    //   one piece of 2:  rotr(2, 2) = 0x8000000000000000
    //   one piece of 4:  rotr(4, 2) = 1
    struct Case {
        const char* label;
        const char* path;
        std::string expected;
    };
    // A doubled or trailing separator and an inner or trailing "." feed nothing and leave the word
    // unchanged. A leading "." and a ".." piece are fed like names, and a root separator adds no
    // piece.
    const std::vector<Case> cases = {
        {"two pieces", "a/b", "ab" + word(0x5000000000000000ULL)},
        {"repeated separator", "a//b", "ab" + word(0x5000000000000000ULL)},
        {"dot inside", "a/./b", "ab" + word(0x5000000000000000ULL)},
        {"trailing separator", "a/b/", "ab" + word(0x5000000000000000ULL)},
        {"trailing dot", "a/b/.", "ab" + word(0x5000000000000000ULL)},
        {"one piece, same bytes as a/b", "ab", "ab" + word(0x8000000000000000ULL)},
        {"leading dot is fed", "./a", ".a" + word(0x5000000000000000ULL)},
        {"root separator feeds nothing", "/a", "a" + word(0x4000000000000000ULL)},
        {"parent piece is fed", "a/..", "a.." + word(0x9000000000000000ULL)},
        {"dot-prefixed name is fed", "a/.b", "a.b" + word(0x9000000000000000ULL)},
        {"dot before a separator run", "a/.//b", "ab" + word(0x5000000000000000ULL)},
        {"four bytes", "abcd", "abcd" + word(1)},
        {"empty path feeds only the word", "", word(0)},
    };
    for (const Case& c : cases) EXPECT_EQ(fed_bytes(c.path), c.expected) << c.label;
}

TEST(PathComponentsEqual, ComparesByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The pairs include ones that look alike but must differ. "a/b" vs "ab" feed the same piece
    // bytes, "/a" vs "a" differ in rootedness, "" vs "." are unequal while "" vs "" are equal, and
    // "a" vs "A" shows the match is case-sensitive.
    const std::vector<Case> cases = {
        {"a/b", "a/b", true},  {"a/b", "a//b", true},   {"a/b", "a/./b", true},
        {"a/b", "a/b/", true}, {"a/b", "a/b/.", true},  {"a/.", "a", true},
        {"./a", ".//a", true}, {"./a", "././a", true},  {"/", "//", true},
        {"/a", "//a/", true},  {"a/b", "ab", false},    {"/a", "a", false},
        {"./a", "a", false},   {"a/..", "a", false},    {"", ".", false},
        {"a", "A", false},     {"a/b", "a/b/c", false}, {"", "", true},
    };
    for (const Case& c : cases) {
        // Each pair is checked in both orders, so the comparison must be symmetric for every case.
        EXPECT_EQ(path_components_equal(c.a, c.b), c.equal)
            << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(path_components_equal(c.b, c.a), c.equal)
            << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
    };
    // Boundary cases around the edges of UTF-8. C0/C1 leads, and E0 or F0 followed by too small a
    // second byte, are overlong. ED followed by A0 or above encodes a surrogate. F4 followed by 90
    // or above, or a lead of F5, lies past U+10FFFF. An embedded NUL counts as valid.
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ascii", "abc/def", true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x90\x8D\x88", true},
        {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after surrogates U+E000", "\xEE\x80\x80", true},
        {"largest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"overlong two bytes C0", "\xC0\x80", false},
        {"overlong two bytes C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "a\xFF", false},
        {"lone continuation", "\x80", false},
        {"truncated two bytes", "ab\xC3", false},
        {"truncated three bytes", "\xE2\x82", false},
        {"bad second byte", "\xC3\x41", false},
        {"bad third byte", "\xE2\x82\x41", false},
        {"bad fourth byte", "\xF0\x90\x8D\x41", false},
        {"nul is valid", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
}

TEST(TextDebugForm, QuotesAndEscapesWhatALogLineCannotShowAsIs) {
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain", "blot 1.png", R"("blot 1.png")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"line break, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        {"control bytes", std::string("\x01\x1f\x7f\0", 4), R"("\u{1}\u{1f}\u{7f}\0")"},
        {"well-formed UTF-8 as is", "caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        // Latin-1 text: only the bad byte is escaped, the name after it reads as it is.
        {"a bad byte mid-text", "caf\xE9.png", R"("caf\xe9.png")"},
        {"ends inside a sequence", "IDA\xE2\x82", R"("IDA\xe2\x82")"},
        {"a sequence broken by ASCII",
         "\xE2\x82"
         "A",
         R"("\xe2\x82A")"},
        {"lone continuation and FF", "\x80\xFF", R"("\x80\xff")"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_text(c.text), c.shown) << c.label;
}

}  // namespace
}  // namespace dnq_common::utils
