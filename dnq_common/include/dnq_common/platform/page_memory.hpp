#pragma once
// Large zeroed buffers mapped on their own, for the multi-megabyte working images of one band
// detection. Fresh memory is paid for page by page when first touched; in pages of 4 KiB a
// camera-sized image is thousands of page faults, which on a virtual machine cost more than
// the work done in them. Where the system offers transparent huge pages these mappings ask for
// them (2 MiB each). A released mapping is kept for the next detection (up to a limit), so that
// a detection after a pause finds its memory already paid for instead of faulting it in again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace dnq_common::platform {

/// `size` zeroed bytes aligned to 64 in a mapping of their own, huge pages asked for where
/// available; null when the memory cannot be had. Released with `release_pages`.
void* allocate_pages(std::size_t size);

/// `allocate_pages` without the clearing: the block may be one kept from an earlier release and
/// holds whatever was left in it.
void* allocate_uncleared_pages(std::size_t size);

/// `size` bytes aligned to 64 from the C library, not cleared: for blocks too small to be worth
/// a mapping of their own. Released with `release_pages` too.
void* allocate_from_heap(std::size_t size);

/// Returns a block of either allocation; null does nothing. A mapped block is kept for reuse
/// while the mapped blocks, kept and in use, stay within `kKeptPagesLimit`, else unmapped.
void release_pages(void* block);

/// Bytes that mapped blocks, kept and in use, may take together (what each can make resident):
/// the working memory of one model detection on a camera image, so that kept memory never comes
/// on top of a detection's. Kept blocks no larger than a new one make room for it, oldest
/// first; blocks in use may go past the limit, and those that do are not kept.
inline constexpr std::size_t kKeptPagesLimit = std::size_t{140} << 20;

/// Bytes of mappings kept for reuse right now (what each can make resident).
std::size_t kept_pages_bytes();

/// How often a mapped block was handed out or returned so far: unchanged between two looks, no
/// detection ran in between.
std::uint64_t kept_pages_uses();

/// Unmaps every kept mapping.
void release_kept_pages();

/// Gives the kept mappings back once none was handed out or returned for `keep_seconds` by the
/// caller's clock: looked at once a frame, the working memory of detections stays while the
/// user makes them and goes once they stop.
class KeptPagesTimeout {
  public:
    explicit KeptPagesTimeout(double keep_seconds) : keep_seconds_(keep_seconds) {}

    /// `now`: seconds on a clock that does not go back (one that does restarts the wait).
    void look(double now);

  private:
    double keep_seconds_;
    std::uint64_t uses_seen_ = 0;
    double seen_at_ = 0.0;
};

/// A zeroed array of `count` trivially copyable values in memory of its own.
template <typename T>
class PageBuffer {
  public:
    /// Throws std::bad_alloc when the memory cannot be had.
    explicit PageBuffer(std::size_t count);
    PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), count_(other.count_) {
        other.data_ = nullptr;
        other.count_ = 0;
    }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release_pages(data_); }

    std::span<T> span() { return {data_, count_}; }
    std::span<const T> span() const { return {data_, count_}; }
    T* data() { return data_; }

  private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace dnq_common::platform
