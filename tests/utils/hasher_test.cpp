#include "dnq_common/utils/hasher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace dnq_common::utils {
namespace {

std::uint64_t hash_of(std::span<const std::uint8_t> bytes) {
    SipHasher13 hasher;
    hasher.write(bytes);
    return hasher.finish();
}

std::uint64_t hash_of(std::string_view text) {
    SipHasher13 hasher;
    hasher.write_text(text);
    return hasher.finish();
}

// 100 bytes that reach above 0x7F, so a sign-extension fault shows.
std::vector<std::uint8_t> long_input() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<std::uint8_t>((i * 31 + 7) % 256));
    return bytes;
}

// Expected values from CPython 3.11, whose bytes hash is SipHash-1-3 and whose key is all
// zeros under PYTHONHASHSEED=0:
//   PYTHONHASHSEED=0 /usr/bin/python3 -c 'print(hash(b"abc") & 0xFFFFFFFFFFFFFFFF)'
// The prefixes of "abcdefghijklmnopq" cross the 8- and 16-byte word boundaries.
struct HashCase {
    std::string_view input;
    std::uint64_t expected;
};
constexpr HashCase kPrefixCases[] = {
    {"a", 4644417185603328019ULL},
    {"ab", 6148830537548944441ULL},
    {"abc", 13851880170939887858ULL},
    {"abcd", 16416137402921954953ULL},
    {"abcde", 2674923165546153122ULL},
    {"abcdef", 7070790388344807208ULL},
    {"abcdefg", 7904145750247929094ULL},
    {"abcdefgh", 4574395652268504554ULL},
    {"abcdefghi", 17913969820989044453ULL},
    {"abcdefghij", 17616997933159550961ULL},
    {"abcdefghijk", 1450545860578130900ULL},
    {"abcdefghijkl", 9450612872170530241ULL},
    {"abcdefghijklm", 10757596909464642790ULL},
    {"abcdefghijklmn", 18283910428617478618ULL},
    {"abcdefghijklmno", 2293029479765367930ULL},
    {"abcdefghijklmnop", 10733781318231302930ULL},
    {"abcdefghijklmnopq", 7044894726457044172ULL},
};
// Same oracle: hash(bytes((i*31+7)%256 for i in range(100))) and hash(b"\xff"*9).
constexpr std::uint64_t kLongExpected = 12837314743727140172ULL;
constexpr std::uint64_t kNineFfExpected = 16317043856278656660ULL;
// CPython maps the empty input to 0, so this one comes from a separate Python transcription
// of the SipHash-1-3 reference algorithm, checked against the table above before use.
constexpr std::uint64_t kEmptyExpected = 15130871412783076140ULL;

TEST(SipHasher13, MatchesReferenceValues) {
    for (const HashCase& c : kPrefixCases) {
        EXPECT_EQ(hash_of(c.input), c.expected) << "input \"" << c.input << "\"";
    }
    EXPECT_EQ(hash_of(long_input()), kLongExpected);
    const std::vector<std::uint8_t> nine_ff(9, 0xFF);
    EXPECT_EQ(hash_of(nine_ff), kNineFfExpected);
    EXPECT_EQ(SipHasher13().finish(), kEmptyExpected);
}

TEST(SipHasher13, WritingInPiecesEqualsWritingAtOnce) {
    const std::vector<std::uint8_t> bytes = long_input();
    const std::span<const std::uint8_t> all(bytes);
    // Piece sizes that start and end inside, on and across word boundaries.
    const std::vector<std::vector<std::size_t>> splits = {
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 91},
        {3, 5, 8, 13, 71},
        {7, 2, 0, 9, 82},
        {8, 8, 84},
        {99, 1},
        {0, 100},
    };
    for (const auto& sizes : splits) {
        SipHasher13 hasher;
        std::size_t offset = 0;
        for (const std::size_t size : sizes) {
            hasher.write(all.subspan(offset, size));
            offset += size;
        }
        ASSERT_EQ(offset, bytes.size());
        EXPECT_EQ(hasher.finish(), kLongExpected) << "first piece " << sizes.front();
    }
}

TEST(SipHasher13, FinishDoesNotEndTheFeed) {
    SipHasher13 hasher;
    hasher.write_text("abcdefghi");
    EXPECT_EQ(hasher.finish(), kPrefixCases[8].expected);
    hasher.write_text("jklmnopq");
    EXPECT_EQ(hasher.finish(), kPrefixCases[16].expected);
}

TEST(HashSink, IntegersAreFedLittleEndian) {
    // "abcd" is 0x64636261 read little-endian; "abcdefgh" is 0x6867666564636261.
    SipHasher13 word32;
    word32.write_u32(0x64636261u);
    EXPECT_EQ(word32.finish(), kPrefixCases[3].expected);
    SipHasher13 word64;
    word64.write_u64(0x6867666564636261ULL);
    EXPECT_EQ(word64.finish(), kPrefixCases[7].expected);
    SipHasher13 byte_then_text;
    byte_then_text.write_u8('a');
    byte_then_text.write_text("bc");
    EXPECT_EQ(byte_then_text.finish(), kPrefixCases[2].expected);
}

TEST(SipHasher13, KeysEnterTheState) {
    // From the same Python transcription of the reference algorithm, with k0 and k1 the
    // little-endian words of the bytes 00 01 .. 0f.
    SipHasher13 keyed(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    keyed.write_text("abc");
    EXPECT_EQ(keyed.finish(), 8056417365207893739ULL);
}

}  // namespace
}  // namespace dnq_common::utils
