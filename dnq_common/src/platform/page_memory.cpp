#include "dnq_common/platform/page_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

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

}  // namespace

void* allocate_from_heap(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    const std::size_t length =
        (sizeof(Header) + size + alignof(Header) - 1) & ~(alignof(Header) - 1);
    void* block = std::aligned_alloc(alignof(Header), length);
    if (block == nullptr) return nullptr;
    return new (block) Header{nullptr, 0} + 1;
}

void* allocate_pages(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
#if defined(__linux__)
    // The mapping is one huge page longer than needed, so that the block can start on a huge
    // page boundary; the pages it does not use are never touched and cost nothing.
    const std::size_t length = sizeof(Header) + size + kHugePage;
    void* mapping =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
    // Advice only: without huge pages (switched off, or none free) the block still works.
    madvise(reinterpret_cast<void*>(aligned), length - (aligned - base), MADV_HUGEPAGE);
    return new (reinterpret_cast<void*>(aligned)) Header{mapping, length} + 1;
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
        munmap(header->mapping, header->length);
        return;
    }
#endif
    std::free(header);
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
