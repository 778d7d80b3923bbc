// Large buffers backed by huge pages where the system allows it.
#pragma once

#include <cstddef>

namespace orma {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages (Linux transparent huge pages, which many systems grant
// only on request). A fit writes hundreds of MiB of fresh buffers on large
// inputs: the first write to each 4 KiB page costs a page fault of a few
// microseconds, to each huge page one fault per 2 MiB, and freeing them is
// quicker too. Call before the buffer is first written; a buffer too small
// to hold a huge page, a system without them or a refusal changes nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// a.resize(sizes...) for an Eigen vector or matrix, advising huge pages
// where that allocated a new buffer (which Eigen leaves unwritten).
template <class Array, class... Sizes>
void resize_advised(Array& a, Sizes... sizes) {
    const void* const before = a.data();
    a.resize(sizes...);
    if (a.data() != before) advise_huge_pages(a.data(), static_cast<std::size_t>(a.size()) * sizeof(*a.data()));
}

}  // namespace orma
