#include "dnq_common/platform/page_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dnq_common::platform {
namespace {

// Precedes every block: where its mapping starts and how long it is (a null mapping: the block
// came from the C library). Its size keeps the blocks aligned as vector loops like them.
struct alignas(64) Header {
    void* mapping;
    std::size_t length;
};

[[maybe_unused]] constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__linux__)
// Released mappings kept for the next detection, oldest first. A detection asks for the same
// sizes every time, so a kept block nearly always fits the next request exactly.
struct KeptPages {
    struct Block {
        Header* header;
        std::size_t capacity;  // usable bytes after the header
    };
    std::mutex lock;
    std::vector<Block> blocks;
    std::size_t bytes = 0;  // whole mapping lengths
    std::chrono::steady_clock::time_point last_use;
};

KeptPages& kept() {
    static KeptPages pages;
    return pages;
}

std::size_t capacity_of(const Header* header) {
    const auto start = reinterpret_cast<std::uintptr_t>(header + 1);
    return reinterpret_cast<std::uintptr_t>(header->mapping) + header->length - start;
}

// A kept block of at least `size` bytes that wastes little of itself, or null.
void* take_kept(std::size_t size) {
    KeptPages& pages = kept();
    const std::lock_guard guard(pages.lock);
    std::size_t best = pages.blocks.size();
    for (std::size_t i = 0; i < pages.blocks.size(); ++i) {
        const std::size_t capacity = pages.blocks[i].capacity;
        // Nearly exact fits only: a detection asks for the same sizes every time, and a block
        // taken for a smaller size would leave the next larger request to map afresh.
        if (capacity < size || capacity - size > kHugePage + 4096) continue;
        if (best == pages.blocks.size() || capacity < pages.blocks[best].capacity) best = i;
    }
    pages.last_use = std::chrono::steady_clock::now();
    if (best == pages.blocks.size()) return nullptr;
    Header* header = pages.blocks[best].header;
    pages.blocks.erase(pages.blocks.begin() + static_cast<std::ptrdiff_t>(best));
    pages.bytes -= header->length;
    return header + 1;
}

void* map_pages(std::size_t size) {
    // The mapping is one huge page longer than needed, so that the block can start on a huge
    // page boundary, with its header in the small page before it: a block of whole huge pages
    // then takes exactly those. The pages it does not use are never touched and cost nothing.
    const std::size_t length = sizeof(Header) + size + kHugePage;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (base + sizeof(Header) + kHugePage - 1) & ~(kHugePage - 1);
    // Advice only: without huge pages (switched off, or none free) the block still works.
    madvise(reinterpret_cast<void*>(aligned), base + length - aligned, MADV_HUGEPAGE);
    return new (reinterpret_cast<void*>(aligned - sizeof(Header))) Header{mapping, length} + 1;
}
#endif

}  // namespace

void* allocate_from_heap(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    const std::size_t length =
        (sizeof(Header) + size + alignof(Header) - 1) & ~(alignof(Header) - 1);
    void* block = std::aligned_alloc(alignof(Header), length);
    if (block == nullptr) return nullptr;
    return new (block) Header{nullptr, 0} + 1;
}

void* allocate_uncleared_pages(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
#if defined(__linux__)
    if (void* block = take_kept(size)) return block;
    return map_pages(size);
#else
    return allocate_from_heap(size);
#endif
}

void* allocate_pages(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
#if defined(__linux__)
    if (void* block = take_kept(size)) {
        std::memset(block, 0, size);
        return block;
    }
    return map_pages(size);  // fresh mappings read as zeros
#else
    void* block = allocate_from_heap(size);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
#endif
}

void release_pages(void* block) {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
#if defined(__linux__)
    if (header->mapping != nullptr) {
        KeptPages& pages = kept();
        std::vector<Header*> unmapped;
        {
            const std::lock_guard guard(pages.lock);
            if (header->length > kKeptPagesLimit) {
                unmapped.push_back(header);
            } else {
                // The oldest go first: the newest are what the next detection asks for.
                std::size_t dropped = 0;
                while (pages.bytes + header->length > kKeptPagesLimit) {
                    unmapped.push_back(pages.blocks[dropped].header);
                    pages.bytes -= pages.blocks[dropped].header->length;
                    ++dropped;
                }
                pages.blocks.erase(pages.blocks.begin(),
                                   pages.blocks.begin() + static_cast<std::ptrdiff_t>(dropped));
                pages.blocks.push_back({header, capacity_of(header)});
                pages.last_use = std::chrono::steady_clock::now();
                pages.bytes += header->length;
            }
        }
        for (Header* gone : unmapped) munmap(gone->mapping, gone->length);
        return;
    }
#endif
    std::free(header);
}

std::size_t kept_pages_bytes() {
#if defined(__linux__)
    KeptPages& pages = kept();
    const std::lock_guard guard(pages.lock);
    return pages.bytes;
#else
    return 0;
#endif
}

void release_kept_pages() {
    release_kept_pages_unused_for(std::chrono::steady_clock::duration::zero());
}

void release_kept_pages_unused_for(std::chrono::steady_clock::duration unused) {
#if defined(__linux__)
    KeptPages& pages = kept();
    std::vector<KeptPages::Block> blocks;
    {
        const std::lock_guard guard(pages.lock);
        if (pages.blocks.empty() || std::chrono::steady_clock::now() - pages.last_use < unused) {
            return;
        }
        blocks.swap(pages.blocks);
        pages.bytes = 0;
    }
    for (const KeptPages::Block& block : blocks) {
        munmap(block.header->mapping, block.header->length);
    }
#else
    (void)unused;
#endif
}

template <typename T>
PageBuffer<T>::PageBuffer(std::size_t count) : count_(count) {
    if (count > std::numeric_limits<std::size_t>::max() / 2 / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(allocate_pages(count * sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
}

template class PageBuffer<float>;
template class PageBuffer<std::uint8_t>;

}  // namespace dnq_common::platform
