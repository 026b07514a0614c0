#pragma once

// Memory taken from the system a page at a time and given back to it whole, for
// buffers that must be as large as the largest datagram but are mostly filled by
// small ones: the system backs a page only once something is written to it, and a
// freed block goes back at once instead of staying in the heap, where a later
// zero-filling allocation would touch every page of it. Pages that a burst of large
// datagrams filled can be given back while the memory stays usable, so that they
// stop counting as resident until they are written again.

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

namespace kavlion::platform {

// `size` bytes of zero-filled pages; throws std::bad_alloc when the system has no room.
std::byte* map_pages(std::size_t size);
void unmap_pages(std::byte* pages, std::size_t size) noexcept;
// Lets the system take back the backing of the whole pages in [pages, pages + size),
// which stay mapped and writable; what they held is lost.
void give_back_pages(std::byte* pages, std::size_t size) noexcept;
std::size_t page_size() noexcept;

class PageMemory {
  public:
    PageMemory() = default;
    explicit PageMemory(std::size_t size) : data_(size ? map_pages(size) : nullptr), size_(size) {}
    ~PageMemory() { release(); }
    PageMemory(PageMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PageMemory& operator=(PageMemory&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;

    std::span<std::byte> bytes() const { return {data_, size_}; }

    // Gives back the whole pages within `size` bytes from `offset` (a partial page at
    // either end stays, as other data may share it); their contents are lost.
    void give_back(std::size_t offset, std::size_t size) noexcept {
        if (offset >= size_) return;
        const std::size_t page = page_size();
        const std::size_t first = (offset + page - 1) / page * page;
        const std::size_t end = (offset + std::min(size, size_ - offset)) / page * page;
        if (first < end) give_back_pages(data_ + first, end - first);
    }
    void give_back() noexcept { give_back(0, size_); }

  private:
    void release() noexcept {
        if (data_) unmap_pages(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kavlion::platform
