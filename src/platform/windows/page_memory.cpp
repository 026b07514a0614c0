#include "platform/page_memory.hpp"

#include <windows.h>

#include <new>

namespace kavlion::platform {

std::byte* map_pages(std::size_t size) {
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return static_cast<std::byte*>(p);
}

void unmap_pages(std::byte* pages, std::size_t) noexcept { ::VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace kavlion::platform
