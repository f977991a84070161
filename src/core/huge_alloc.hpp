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
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Raw allocation with the rule above (never null: throws std::bad_alloc).
void* huge_page_allocate(std::size_t bytes);
void huge_page_deallocate(void* p, std::size_t bytes) noexcept;

// An anonymous private read-write mapping, starting on a huge-page boundary and advised MADV_HUGEPAGE, that
// weight arrays can be placed in (see placed_in below). Shared ownership: the mapping is released when its
// owner and every array placed in it have let go, so no array can outlive the memory it lives in.
class MappedRegion {
public:
    // Maps `bytes` (at least one page is mapped for 0); null when the system refuses.
    static std::shared_ptr<MappedRegion> map(std::size_t bytes);
    ~MappedRegion();
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;

    std::byte* data() const { return base_; }
    std::size_t size() const { return bytes_; }
    bool contains(const void* p) const {
        const auto* b = static_cast<const std::byte*>(p);
        return b >= base_ && b < base_ + mapped_;
    }

private:
    MappedRegion(std::byte* base, std::size_t bytes, std::size_t mapped) : base_(base), bytes_(bytes), mapped_(mapped) {}
    std::byte* base_;
    std::size_t bytes_;   // as requested
    std::size_t mapped_;  // rounded up to whole huge pages
};

template <class T>
struct HugePageAllocator {
    using value_type = T;
    // The allocator travels with its array, so that whatever allocated an array also releases it.
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    HugePageAllocator() noexcept = default;
    HugePageAllocator(const HugePageAllocator&) noexcept = default;
    HugePageAllocator& operator=(const HugePageAllocator&) noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>& other) noexcept : region_(other.region_) {}  // NOLINT: rebinding

    // An allocator whose first allocation of exactly `count` elements is the memory at `at` inside `region`
    // (not written); any other allocation comes from the huge-page rule. Memory inside the region is never
    // released by the allocator: the region goes when its last holder does.
    static HugePageAllocator placed_in(std::shared_ptr<MappedRegion> region, T* at, std::size_t count) {
        HugePageAllocator a;
        a.region_ = std::move(region);
        a.place_ = at;
        a.place_count_ = count;
        return a;
    }

    T* allocate(std::size_t n) {
        if (place_ != nullptr && n == place_count_) {
            T* p = place_;
            place_ = nullptr;
            return p;
        }
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(huge_page_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (region_ && region_->contains(p)) return;
        huge_page_deallocate(p, n * sizeof(T));
    }

    // Copies of an array are ordinary arrays.
    HugePageAllocator select_on_container_copy_construction() const noexcept { return HugePageAllocator(); }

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
    bool operator==(const HugePageAllocator<U>& other) const noexcept {
        return region_ == other.region_;
    }

    std::shared_ptr<MappedRegion> region_;  // set for arrays placed in a region
    T* place_ = nullptr;
    std::size_t place_count_ = 0;
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// An array of `count` elements whose storage is `region` from `byte_offset` on, holding what the region holds
// there (nothing is written). The part must lie inside the region and be aligned for T (InternalError).
template <class T>
HugeVector<T> placed_array(const std::shared_ptr<MappedRegion>& region, std::size_t byte_offset, std::size_t count);

// InternalError unless `count` elements of `size` bytes and alignment `align` fit at `byte_offset` of `region`.
void check_placement(const MappedRegion* region, std::size_t byte_offset, std::size_t count, std::size_t size,
                     std::size_t align);

template <class T>
HugeVector<T> placed_array(const std::shared_ptr<MappedRegion>& region, std::size_t byte_offset, std::size_t count) {
    check_placement(region.get(), byte_offset, count, sizeof(T), alignof(T));
    if (count == 0) return HugeVector<T>();
    T* at = reinterpret_cast<T*>(region->data() + byte_offset);
    return HugeVector<T>(count, HugePageAllocator<T>::placed_in(region, at, count));
}

}  // namespace orvane
