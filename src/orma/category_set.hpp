// A set of category codes (0 ... 255): the categories a split sends left.
#pragma once

#include <array>
#include <cstdint>

namespace orma {

struct CategorySet {
    std::array<std::uint64_t, 4> words{};

    void add(std::int32_t code) {
        words[static_cast<std::size_t>(code) >> 6] |= std::uint64_t{1} << (static_cast<unsigned>(code) & 63U);
    }
    // False for codes outside 0 ... 255.
    bool has(std::int32_t code) const {
        if (code < 0 || code > 255) return false;
        return (words[static_cast<std::size_t>(code) >> 6] >> (static_cast<unsigned>(code) & 63U)) & 1U;
    }
    bool operator==(const CategorySet& other) const = default;
};

}  // namespace orma
