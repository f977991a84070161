#include "core/checked.hpp"

#include <cpuid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace orvane {

namespace checked_detail {
void fail_size(std::initializer_list<std::uint64_t> terms, const char* op) {
    std::string text;
    for (const std::uint64_t t : terms) text += (text.empty() ? "" : op) + fmt::format("{}", t);
    fail(fmt::format("size {} overflows 64 bits", text));
}
}  // namespace checked_detail

std::string exact_product_text(std::initializer_list<std::uint64_t> factors) {
    // Little-endian limbs of base 10^9; a limb times a 64-bit factor plus the carry fits 128 bits.
    constexpr std::uint64_t kBase = 1'000'000'000;
    std::vector<std::uint64_t> limbs{1};
    for (const std::uint64_t f : factors) {
        unsigned __int128 carry = 0;
        for (std::uint64_t& limb : limbs) {
            const unsigned __int128 v = static_cast<unsigned __int128>(limb) * f + carry;
            limb = static_cast<std::uint64_t>(v % kBase);
            carry = v / kBase;
        }
        while (carry != 0) {
            limbs.push_back(static_cast<std::uint64_t>(carry % kBase));
            carry /= kBase;
        }
        while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    }
    std::string text = fmt::format("{}", limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) text += fmt::format("{:09}", limbs[i]);
    return text;
}

std::uint64_t address_space_end() {
    static const std::uint64_t end = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // CPUID leaf 7, ECX bit 16: 57-bit linear addresses (five-level paging).
        const bool la57 = __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 16)) != 0;
        return la57 ? (std::uint64_t{1} << 56) : (std::uint64_t{1} << 47);
    }();
    return end;
}

namespace {

// Whether the page holding `address` is mapped in this process (mincore fails with ENOMEM otherwise).
bool page_mapped(std::uint64_t address) {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address / page * page));
    return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

}  // namespace

ExtentCheck check_host_extent(const void* address, std::optional<std::uint64_t> bytes) {
    if (bytes && *bytes == 0) return ExtentCheck::Fits;
    if (!bytes) return ExtentCheck::TooLarge;
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    const std::uint64_t end = address_space_end();
    if (start == 0) return ExtentCheck::NullAddress;
    if (*bytes > end || start > end - *bytes) return ExtentCheck::TooLarge;
    // Both ends of the extent must lie in mapped memory: a count far beyond the host's buffer ends in
    // unmapped pages, and is refused instead of being written.
    if (!page_mapped(start) || !page_mapped(start + *bytes - 1)) return ExtentCheck::Unmapped;
    return ExtentCheck::Fits;
}

std::optional<std::string> host_extent_error(std::string_view name, const void* address,
                                             std::initializer_list<std::uint64_t> factors) {
    std::optional<std::uint64_t> bytes = 1;
    for (std::uint64_t f : factors) bytes = bytes ? checked_mul(*bytes, f) : std::nullopt;
    switch (check_host_extent(address, bytes)) {
        case ExtentCheck::Fits: return std::nullopt;
        case ExtentCheck::NullAddress: return fmt::format("{} is a null address", name);
        case ExtentCheck::TooLarge:
            return fmt::format("{} extent of {} bytes is too large to exist", name, exact_product_text(factors));
        case ExtentCheck::Unmapped:
            return fmt::format("{} extent of {} bytes reaches unmapped memory", name, exact_product_text(factors));
    }
    unreachable();
}

}  // namespace orvane
