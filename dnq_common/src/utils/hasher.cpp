/*
 * SipHasher13 turns bytes written in pieces into one 64-bit keyed hash. write compresses each full
 * 8-byte little-endian word and keeps up to seven leftover bytes between calls, so the result
 * depends only on the joined bytes, not on how they were split. finish compresses the leftover
 * bytes with the length on a copy of the state, then runs three closing rounds. HashSink's typed
 * writers emit fixed little-endian bytes, so hashes do not depend on the host's byte order.
 */
#include "dnq_common/utils/hasher.hpp"

#include <bit>

namespace dnq_common::utils {
namespace {

// Reads `count` (0 to 8) bytes as a little-endian integer.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

std::uint64_t load_le64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // One compression round over a message word.
    void compress(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

}  // namespace

// Bytes are laid out least significant first whatever the host's order, as in write_u64.
void HashSink::write_u32(std::uint32_t v) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(v),
        static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 24),
    };
    write(bytes);
}

void HashSink::write_u64(std::uint64_t v) {
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(bytes);
}

// No length or terminator is written, so writing "ab" then "c" hashes the same as writing "abc".
void HashSink::write_text(std::string_view text) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size()));
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    length_ += size;

    State state{v0_, v1_, v2_, v3_};
    if (ntail_ != 0) {
        const std::size_t needed = 8 - ntail_;
        const std::size_t taken = size < needed ? size : needed;
        // New bytes go above the buffered ones: with 3 buffered, needed is 5 and the first new
        // byte lands at bit 24.
        tail_ |= load_le(data, taken) << (8 * ntail_);
        // Too few bytes to finish a word: only the buffer grows, and the stored v registers stay
        // as they were.
        if (size < needed) {
            ntail_ += size;
            return;
        }
        state.compress(tail_);
        data += taken;
        size -= taken;
        ntail_ = 0;
        tail_ = 0;
    }
    while (size >= 8) {
        state.compress(load_le64(data));
        data += 8;
        size -= 8;
    }
    // Zero to seven bytes remain here, and they wait for the next write or for finish.
    tail_ = load_le(data, size);
    ntail_ = size;
    v0_ = state.v0;
    v1_ = state.v1;
    v2_ = state.v2;
    v3_ = state.v3;
}

// Because finish is const and works on a copy, it can be called at any point and writing may go on
// afterwards.
std::uint64_t SipHasher13::finish() const {
    State state{v0_, v1_, v2_, v3_};
    // The last word carries the low byte of the total length in its top byte.
    state.compress(((length_ & 0xFF) << 56) | tail_);
    state.v2 ^= 0xFF;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace dnq_common::utils
