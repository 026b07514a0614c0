/*
 * Maps, unmaps and returns anonymous private read-write pages for callers that manage their own
 * memory, and reports the page size; map_pages throws bad_alloc when mmap fails.
 */
#include "platform/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace kavlion::platform {

std::byte* map_pages(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::byte*>(p);
}

void unmap_pages(std::byte* pages, std::size_t size) noexcept { ::munmap(pages, size); }

// Private anonymous pages read as zeros afterwards, backed again only when written.
void give_back_pages(std::byte* pages, std::size_t size) noexcept {
    ::madvise(pages, size, MADV_DONTNEED);
}

std::size_t page_size() noexcept {
    // The first call asks sysconf, and later calls reuse that cached result.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace kavlion::platform
