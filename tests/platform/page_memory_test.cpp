// Large buffers mapped on their own: zeroed, aligned, writable to their last byte, returned.
#include "dnq_common/platform/page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

#if defined(__linux__)
namespace {

using dnq_common::platform::allocate_uncleared_pages;
using dnq_common::platform::kept_pages_bytes;
using dnq_common::platform::kept_pages_uses;
using dnq_common::platform::KeptPagesTimeout;
using dnq_common::platform::kKeptPagesLimit;
using dnq_common::platform::release_kept_pages;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The working memory of a detection, taken and returned as a run does.
void detect() {
    release_pages(allocate_pages(3 * kMiB));
}

}  // namespace

// A released mapping is kept and handed out again: zeroed where zeros were promised, as it was
// left where they were not.
TEST(PageMemory, ReleasedMappingsAreReusedAndGoBackOnRequest) {
    release_kept_pages();
    constexpr std::size_t size = 3 * kMiB;

    auto* first = static_cast<std::uint8_t*>(allocate_uncleared_pages(size));
    ASSERT_NE(first, nullptr);
    std::fill(first, first + size, std::uint8_t{0x5A});
    release_pages(first);
    EXPECT_GE(kept_pages_bytes(), size);

    auto* again = static_cast<std::uint8_t*>(allocate_uncleared_pages(size));
    EXPECT_EQ(again, first) << "the kept mapping is handed out again";
    EXPECT_EQ(again[size - 1], 0x5A);
    release_pages(again);

    auto* zeroed = static_cast<std::uint8_t*>(allocate_pages(size - 100));
    EXPECT_EQ(zeroed, first);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + size - 100, [](std::uint8_t b) { return b == 0; }));
    release_pages(zeroed);

    // A much smaller request does not take a large kept block.
    auto* small = static_cast<std::uint8_t*>(allocate_pages(4096));
    EXPECT_NE(small, first);
    release_pages(small);

    release_kept_pages();
    EXPECT_EQ(kept_pages_bytes(), 0U);
}

TEST(PageMemory, KeptMappingsStayWithinTheirLimit) {
    release_kept_pages();
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(allocate_pages(32 * kMiB));
    for (void* block : blocks) release_pages(block);
    EXPECT_GT(kept_pages_bytes(), 0U);
    EXPECT_LE(kept_pages_bytes(), kKeptPagesLimit);
    // One block larger than the whole limit is not kept at all, and sends nothing else away.
    const std::size_t kept = kept_pages_bytes();
    release_pages(allocate_pages(kKeptPagesLimit + 1));
    EXPECT_EQ(kept_pages_bytes(), kept);
}

// Blocks kept from one detection do not stay beside a new mapping that would pass the limit:
// the next run's blocks of other sizes (the runtime plans one large block from its second run
// on) would otherwise come on top of them. A larger kept block stays, since the next detection
// asks for it again; the new block then goes past the limit while in use and is not kept.
TEST(PageMemory, ANewMappingMakesRoomAmongSmallerKeptBlocks) {
    release_kept_pages();
    std::vector<void*> small;
    for (int i = 0; i < 4; ++i) small.push_back(allocate_pages(32 * kMiB));
    for (void* block : small) release_pages(block);
    ASSERT_GE(kept_pages_bytes(), 128 * kMiB);

    void* large = allocate_pages(64 * kMiB);
    ASSERT_NE(large, nullptr);
    EXPECT_LE(kept_pages_bytes() + 64 * kMiB, kKeptPagesLimit) << "made room, oldest first";
    EXPECT_GT(kept_pages_bytes(), 0U) << "only as much as needed";
    void* taken = allocate_pages(32 * kMiB);
    EXPECT_NE(taken, small[0]) << "the oldest went first";
    EXPECT_NE(taken, small[1]);
    release_pages(taken);
    release_pages(large);

    release_kept_pages();
    void* kept_large = allocate_pages(100 * kMiB);
    release_pages(kept_large);
    void* first = allocate_pages(30 * kMiB);
    void* second = allocate_pages(30 * kMiB);  // past the limit beside the large kept block
    release_pages(first);
    release_pages(second);
    EXPECT_LE(kept_pages_bytes(), kKeptPagesLimit);
    void* again = allocate_pages(100 * kMiB);
    EXPECT_EQ(again, kept_large) << "the larger kept block stayed";
    release_pages(again);
    release_kept_pages();
}

// The kept memory goes back once nothing was handed out or returned for the wait, by the
// caller's clock; each use starts the wait again, and so does a clock that went back.
TEST(PageMemory, TimeoutGivesKeptMappingsBackAfterTheWait) {
    struct Step {
        const char* label;
        bool detect_before;
        double now;
        bool kept_after;
    };
    const Step steps[] = {
        {"a detection, first look", true, 100.0, true},
        {"just short of the wait", false, 129.9, true},
        {"another detection restarts the wait", true, 130.0, true},
        {"29.9 s after it", false, 159.9, true},
        {"30 s after it", false, 160.0, false},
        {"a detection, looked at", true, 200.0, true},
        {"the clock went back", false, 50.0, true},
        {"29.9 s on the new clock", false, 79.9, true},
        {"30 s on the new clock", false, 80.0, false},
    };
    release_kept_pages();
    KeptPagesTimeout timeout(30.0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const std::uint64_t uses = kept_pages_uses();
        if (step.detect_before) {
            detect();
            EXPECT_NE(kept_pages_uses(), uses);
        }
        timeout.look(step.now);
        EXPECT_EQ(kept_pages_bytes() > 0, step.kept_after);
    }
}
#endif
