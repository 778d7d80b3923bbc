// Four lanes of doubles for the kernels that are built twice, for the
// baseline instruction set and for AVX2 (chosen at run time): GCC vector
// types, which each build turns into its own instructions. Only for source
// files of the core; every helper is always inlined, so no call ever passes
// the vectors between code built with and without AVX (which GCC warns of).
#pragma once

#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessaform::lanes {

typedef double Lanes __attribute__((vector_size(32)));
// The same, read and written at any 8-byte address.
typedef double Loaded __attribute__((vector_size(32), aligned(8), may_alias));

[[gnu::always_inline]] inline Lanes load(const double* p) { return *reinterpret_cast<const Loaded*>(p); }

[[gnu::always_inline]] inline void store(double* p, Lanes v) { *reinterpret_cast<Loaded*>(p) = v; }

// Four values of four rows a, b, c, d (each read at its pointer), as four
// vectors, one per column: col[k] = {a[k], b[k], c[k], d[k]}.
struct Columns4 {
    Lanes col[4];
};

[[gnu::always_inline]] inline Columns4 transpose4(const double* a, const double* b, const double* c, const double* d) {
    const Lanes ra = load(a);
    const Lanes rb = load(b);
    const Lanes rc = load(c);
    const Lanes rd = load(d);
    const Lanes ab_even = __builtin_shufflevector(ra, rb, 0, 4, 2, 6);  // a0 b0 a2 b2
    const Lanes ab_odd = __builtin_shufflevector(ra, rb, 1, 5, 3, 7);   // a1 b1 a3 b3
    const Lanes cd_even = __builtin_shufflevector(rc, rd, 0, 4, 2, 6);
    const Lanes cd_odd = __builtin_shufflevector(rc, rd, 1, 5, 3, 7);
    return {{__builtin_shufflevector(ab_even, cd_even, 0, 1, 4, 5),
             __builtin_shufflevector(ab_odd, cd_odd, 0, 1, 4, 5),
             __builtin_shufflevector(ab_even, cd_even, 2, 3, 6, 7),
             __builtin_shufflevector(ab_odd, cd_odd, 2, 3, 6, 7)}};
}

}  // namespace tessaform::lanes
