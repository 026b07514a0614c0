#include "platform/page_memory.hpp"

#include <sys/mman.h>

#include <new>

namespace kavlion::platform {

std::byte* map_pages(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::byte*>(p);
}

void unmap_pages(std::byte* pages, std::size_t size) noexcept { ::munmap(pages, size); }

}  // namespace kavlion::platform
