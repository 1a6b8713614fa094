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

// Precedes every block: where its mapping starts, how long it is and the size it was mapped for
// (a null mapping: the block came from the C library). Its size keeps the blocks aligned as
// vector loops like them.
struct alignas(64) Header {
    void* mapping;
    std::size_t length;
    std::size_t mapped_for;
};

[[maybe_unused]] constexpr std::size_t kHugePage = std::size_t{2} << 20;
[[maybe_unused]] constexpr std::size_t kSmallPage = 4096;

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
    std::size_t bytes = 0;   // footprints of the kept blocks
    std::size_t in_use = 0;  // footprints of the mapped blocks handed out
    std::uint64_t uses = 0;
};

KeptPages& kept() {
    static KeptPages pages;
    return pages;
}

std::size_t capacity_of(const Header* header) {
    const auto start = reinterpret_cast<std::uintptr_t>(header + 1);
    return reinterpret_cast<std::uintptr_t>(header->mapping) + header->length - start;
}

// What a block of `size` bytes can make resident: its header's small page and its huge pages.
std::size_t footprint_of(std::size_t size) {
    return kSmallPage + ((size + kHugePage - 1) & ~(kHugePage - 1));
}

std::size_t footprint_of(const Header* header) {
    return footprint_of(header->mapped_for);
}

// Makes room for `room` more bytes within the limit beside what is kept and in use, taking kept
// blocks no larger than `room`, oldest first (the caller unmaps them outside the lock). A larger
// block is worth more to the next detection, which asks for the same blocks again; so is every
// block when their going would not make the room. False when there is no room.
bool make_room(KeptPages& pages, std::size_t room, std::vector<Header*>& unmapped) {
    const std::size_t held = pages.in_use + pages.bytes;
    if (held + room <= kKeptPagesLimit) return true;
    if (room > kKeptPagesLimit) return false;
    const std::size_t needed = held + room - kKeptPagesLimit;
    std::vector<std::size_t> chosen;
    std::size_t freed = 0;
    for (std::size_t i = 0; i < pages.blocks.size() && freed < needed; ++i) {
        const std::size_t footprint = footprint_of(pages.blocks[i].header);
        if (footprint > room) continue;
        chosen.push_back(i);
        freed += footprint;
    }
    if (freed < needed) return false;
    for (auto i = chosen.rbegin(); i != chosen.rend(); ++i) {
        unmapped.push_back(pages.blocks[*i].header);
        pages.blocks.erase(pages.blocks.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    pages.bytes -= freed;
    return true;
}

// One count of the kept pages, read under their lock.
template <typename Count>
Count read_kept(Count KeptPages::*count) {
    KeptPages& pages = kept();
    const std::lock_guard guard(pages.lock);
    return pages.*count;
}

void unmap(const std::vector<Header*>& headers) {
    for (Header* header : headers) munmap(header->mapping, header->length);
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
    return new (reinterpret_cast<void*>(aligned - sizeof(Header))) Header{mapping, length, size} +
           1;
}

// A kept block of at least `size` bytes that wastes little of itself (holding what was left in
// it), else a new mapping, which reads as zeros (`fresh`), for which kept blocks make room (see
// make_room). Null when the memory cannot be had.
void* take_or_map(std::size_t size, bool& fresh) {
    KeptPages& pages = kept();
    std::vector<Header*> unmapped;
    {
        const std::lock_guard guard(pages.lock);
        ++pages.uses;
        std::size_t best = pages.blocks.size();
        for (std::size_t i = 0; i < pages.blocks.size(); ++i) {
            const std::size_t capacity = pages.blocks[i].capacity;
            // Nearly exact fits only: a detection asks for the same sizes every time, and a
            // block taken for a smaller size would leave the next larger request to map afresh.
            if (capacity < size || capacity - size > kHugePage + kSmallPage) continue;
            if (best == pages.blocks.size() || capacity < pages.blocks[best].capacity) best = i;
        }
        if (best != pages.blocks.size()) {
            Header* header = pages.blocks[best].header;
            pages.blocks.erase(pages.blocks.begin() + static_cast<std::ptrdiff_t>(best));
            pages.bytes -= footprint_of(header);
            pages.in_use += footprint_of(header);
            fresh = false;
            return header + 1;
        }
        // Without room the block goes past the limit while in use and is not kept afterwards.
        (void)make_room(pages, footprint_of(size), unmapped);
        pages.in_use += footprint_of(size);
    }
    unmap(unmapped);
    fresh = true;
    void* block = map_pages(size);
    if (block == nullptr) {
        const std::lock_guard guard(pages.lock);
        pages.in_use -= footprint_of(size);
    }
    return block;
}
#endif

}  // namespace

void* allocate_from_heap(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    const std::size_t length =
        (sizeof(Header) + size + alignof(Header) - 1) & ~(alignof(Header) - 1);
    void* block = std::aligned_alloc(alignof(Header), length);
    if (block == nullptr) return nullptr;
    return new (block) Header{nullptr, 0, size} + 1;
}

void* allocate_uncleared_pages(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
#if defined(__linux__)
    bool fresh = false;
    return take_or_map(size, fresh);
#else
    return allocate_from_heap(size);
#endif
}

void* allocate_pages(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
#if defined(__linux__)
    bool fresh = false;
    void* block = take_or_map(size, fresh);
    if (block != nullptr && !fresh) std::memset(block, 0, size);
    return block;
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
            ++pages.uses;
            const std::size_t footprint = footprint_of(header);
            pages.in_use -= footprint;
            if (make_room(pages, footprint, unmapped)) {
                pages.blocks.push_back({header, capacity_of(header)});
                pages.bytes += footprint;
            } else {
                unmapped.push_back(header);
            }
        }
        unmap(unmapped);
        return;
    }
#endif
    std::free(header);
}

std::size_t kept_pages_bytes() {
#if defined(__linux__)
    return read_kept(&KeptPages::bytes);
#else
    return 0;
#endif
}

std::uint64_t kept_pages_uses() {
#if defined(__linux__)
    return read_kept(&KeptPages::uses);
#else
    return 0;
#endif
}

void release_kept_pages() {
#if defined(__linux__)
    KeptPages& pages = kept();
    std::vector<Header*> unmapped;
    {
        const std::lock_guard guard(pages.lock);
        for (const KeptPages::Block& block : pages.blocks) unmapped.push_back(block.header);
        pages.blocks.clear();
        pages.bytes = 0;
    }
    unmap(unmapped);
#endif
}

void KeptPagesTimeout::look(double now) {
    const std::uint64_t uses = kept_pages_uses();
    // A clock that went back starts the wait again rather than waiting for it to catch up.
    if (uses != uses_seen_ || now < seen_at_) {
        uses_seen_ = uses;
        seen_at_ = now;
        return;
    }
    if (now - seen_at_ >= keep_seconds_) release_kept_pages();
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
