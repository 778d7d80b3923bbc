// Huge-page advice: only the whole 2 MiB pages inside a buffer are advised,
// and a buffer too small to hold one is left alone.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orma/huge_pages.hpp"

namespace {

// Maps a few huge pages of anonymous memory, passes ranges of it to orma::advise_huge_pages, and
// then asks the kernel which parts were marked. The evidence is the "hg" flag in /proc/self/smaps:
// mappings_in collects the entries that overlap the mapped range, and the tests compare their
// bounds or flags with what they expect. Both tests are skipped when transparent_huge_pages finds
// the feature absent or switched off.
constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;

struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool huge = false;  // "hg" among its VmFlags
};

// This process's mappings that overlap [begin, end), from /proc/self/smaps.
std::vector<Mapping> mappings_in(std::uintptr_t begin, std::uintptr_t end) {
    std::vector<Mapping> found;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    // Points into found, so it must not outlive the next push_back: each header line clears it
    // before a new entry is added. While it is null, the detail lines of mappings outside the
    // range are ignored.
    Mapping* current = nullptr;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        // Only a header such as "7f00-8000 rw-p" parses as hex, dash, hex. A detail line may begin
        // with a hex digit, but then lacks the dash.
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            current = nullptr;
            if (from < end && to > begin) {
                found.push_back({from, to, false});
                current = &found.back();
            }
        } else if (current != nullptr && line.rfind("VmFlags:", 0) == 0) {
            current->huge = line.find(" hg") != std::string::npos;
        }
    }
    return found;
}

bool transparent_huge_pages() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(setting, text);
    // The kernel brackets the active mode, as in "always [madvise] never". A file that cannot be
    // read leaves text empty, which counts as no support.
    return !text.empty() && text.find("[never]") == std::string::npos;
}

}  // namespace

TEST(HugePages, OnlyWholeHugePagesInsideTheBufferAreAdvised) {
    if (!transparent_huge_pages()) GTEST_SKIP() << "no transparent huge pages on this system";
    const std::size_t bytes = 5 * kHugePage;
    void* const mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    // A buffer that starts and ends off the huge-page boundaries.
    const std::uintptr_t begin = base + 4096 + 8;
    const std::uintptr_t end = base + bytes - 4096 - 8;
    // Start rounds up and end rounds down. With base on a 2 MiB boundary, first is base + 2 MiB
    // and last is base + 8 MiB, so three pages remain.
    const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = end / kHugePage * kHugePage;
    ASSERT_LT(first, last);

    orma::advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
    std::uintptr_t advised_from = 0;
    std::uintptr_t advised_to = 0;
    for (const Mapping& m : mappings_in(base, base + bytes)) {
        if (!m.huge) continue;
        // Still zero unless an earlier mapping was flagged, so advice split over two mappings
        // fails here.
        EXPECT_EQ(advised_from, 0u) << "one advised range";
        advised_from = m.begin;
        advised_to = m.end;
    }
    EXPECT_EQ(advised_from, first);
    EXPECT_EQ(advised_to, last);

    // The buffer is as usable as before.
    auto* const values = reinterpret_cast<std::uint8_t*>(begin);
    // The stored value wraps every 256 steps; the loop below repeats the same cast.
    for (std::uintptr_t k = 0; k < end - begin; k += 4096) values[k] = static_cast<std::uint8_t>(k / 4096);
    for (std::uintptr_t k = 0; k < end - begin; k += 4096) {
        ASSERT_EQ(values[k], static_cast<std::uint8_t>(k / 4096)) << k;
    }
    munmap(mapped, bytes);
}

TEST(HugePages, BuffersWithoutAWholeHugePageAreLeftAlone) {
    if (!transparent_huge_pages()) GTEST_SKIP() << "no transparent huge pages on this system";
    const std::size_t bytes = 3 * kHugePage;
    void* const mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    // Just under one huge page, across a boundary; then nothing at all.
    const std::uintptr_t boundary = (base + kHugePage) / kHugePage * kHugePage;
    orma::advise_huge_pages(reinterpret_cast<void*>(boundary - kHugePage / 2), kHugePage - 4096);
    // A null pointer with a real length, then a real pointer with zero length, so each condition
    // is tried alone.
    orma::advise_huge_pages(nullptr, bytes);
    orma::advise_huge_pages(mapped, 0);
    for (const Mapping& m : mappings_in(base, base + bytes)) EXPECT_FALSE(m.huge) << std::hex << m.begin;
    munmap(mapped, bytes);
}
