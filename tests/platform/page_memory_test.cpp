// Large buffers mapped on their own: zeroed, aligned, writable to their last byte, returned.
#include "dnq_common/platform/page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace {

using dnq_common::platform::allocate_from_heap;
using dnq_common::platform::allocate_pages;
using dnq_common::platform::PageBuffer;
using dnq_common::platform::release_pages;

bool aligned_to_64(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % 64 == 0;
}

TEST(PageMemory, BlocksAreAlignedAndUsableToTheLastByte) {
    struct Case {
        std::string label;
        std::size_t size;
        bool mapped;  // from allocate_pages (zeroed) or from the heap
    };
    const Case cases[] = {
        {"empty mapping", 0, true},
        {"one byte mapped", 1, true},
        {"less than a huge page", 786'432, true},
        {"exactly a huge page", std::size_t{2} << 20, true},
        {"a camera-sized mask", 4096 * 3072, true},
        {"one byte from the heap", 1, false},
        {"an odd size from the heap", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto* block = static_cast<std::uint8_t*>(c.mapped ? allocate_pages(c.size)
                                                          : allocate_from_heap(c.size));
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(aligned_to_64(block));
        if (c.mapped) {
            EXPECT_TRUE(std::all_of(block, block + c.size, [](std::uint8_t b) { return b == 0; }));
        }
        std::fill(block, block + c.size, std::uint8_t{0xA5});
        if (c.size > 0) {
            EXPECT_EQ(block[c.size - 1], 0xA5);
        }
        release_pages(block);
    }
    release_pages(nullptr);  // nothing to do
}

TEST(PageMemory, ImpossibleSizesGiveNoBlock) {
    const std::size_t too_large = ~std::size_t{0} - 16;
    EXPECT_EQ(allocate_pages(too_large), nullptr);
    EXPECT_EQ(allocate_from_heap(too_large), nullptr);
    EXPECT_THROW(PageBuffer<float>{too_large}, std::bad_alloc);
}

TEST(PageMemory, BufferIsZeroedAndMovesItsMemory) {
    PageBuffer<float> buffer(1024 * 1024);
    ASSERT_EQ(buffer.span().size(), 1024U * 1024U);
    EXPECT_TRUE(
        std::all_of(buffer.span().begin(), buffer.span().end(), [](float v) { return v == 0.0F; }));
    buffer.span().back() = 2.5F;
    float* const data = buffer.data();

    PageBuffer<float> moved(std::move(buffer));
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.span().back(), 2.5F);
    EXPECT_TRUE(buffer.span().empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    PageBuffer<float> other(3);
    other = std::move(moved);
    EXPECT_EQ(other.data(), data);
}

}  // namespace
