#pragma once
// Allocation of large weight arrays on transparent huge pages.
//
// Weight arrays are streamed from memory on every token; on 4 KiB pages a multi-GB model costs millions of
// TLB entries. Arrays from 256 KiB up are placed in anonymous mappings aligned to 2 MiB and advised
// MADV_HUGEPAGE (effective when the system's setting is "madvise" or "always"): mid-sized ones share 64 MiB
// chunks (released when their last array goes), the largest get mappings of their own. Smaller arrays come
// from the ordinary heap.
//
// Weight arrays are always written in full right after they are made (copied from a file, converted, tiled),
// so a HugeVector's count constructor and resize(n) leave elements of trivial types as the allocation gave
// them instead of writing zeros first: a multi-GB load then writes its memory once, not twice. Pass a value
// (HugeVector<T>(n, 0), assign(n, 0), resize(n, 0)) where zeros are wanted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Raw allocation with the rule above (never null: throws std::bad_alloc).
void* huge_page_allocate(std::size_t bytes);
void huge_page_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(huge_page_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { huge_page_deallocate(p, n * sizeof(T)); }

    // Default-initialization for element construction without a value (see above).
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace orvane
