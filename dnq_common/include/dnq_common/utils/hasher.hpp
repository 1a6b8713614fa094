#pragma once
// The byte feed the records' hash operations write into, and SipHash-1-3 behind it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dnq_common::utils {

/// Receives the records' hash feed. Integers are fed little-endian.
class HashSink {
public:
    virtual ~HashSink() = default;
    virtual void write(std::span<const std::uint8_t> bytes) = 0;

    void write_u8(std::uint8_t v) { write(std::span<const std::uint8_t>(&v, 1)); }
    void write_u32(std::uint32_t v);
    void write_u64(std::uint64_t v);
    /// The text's bytes as they are; nothing is appended.
    void write_text(std::string_view text);
};

/// SipHash-1-3 (1 compression round, 3 finalisation rounds) with a 128-bit key.
class SipHasher13 final : public HashSink {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(std::span<const std::uint8_t> bytes) override;
    /// The 64-bit hash of everything written so far; the hasher may be written to further.
    std::uint64_t finish() const;

private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // bytes not yet forming a full 8-byte word, little-endian
    std::size_t ntail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace dnq_common::utils
