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

// The pages stay committed, so that no later write can fail for want of commit
// charge; MEM_RESET says their contents are of no interest, and unlocking pages that
// were never locked takes them out of the working set at once.
void give_back_pages(std::byte* pages, std::size_t size) noexcept {
    if (::VirtualAlloc(pages, size, MEM_RESET, PAGE_READWRITE)) ::VirtualUnlock(pages, size);
}

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

}  // namespace kavlion::platform
