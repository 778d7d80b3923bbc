#include "orma/node_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orma/huge_pages.hpp"
#include "orma/order_stats.hpp"
#include "orma/split_search.hpp"

namespace orma {

std::size_t threshold_position(const std::vector<double>& th, double value) {
    return lower_bound_index(th, value);  // NaN: th.size()
}

SplitTables SplitTables::build(const Eigen::MatrixXd& Z, const std::vector<std::int32_t>& binned_features,
                               const std::vector<std::int32_t>& binary_features,
                               const std::vector<std::vector<double>>& thresholds,
                               const std::vector<double>* binary_thresholds, const Threads& threads,
                               bool with_positions) {
    const Eigen::Index n = Z.rows();
    SplitTables t;
    const std::size_t m = with_positions ? binned_features.size() : 0;
    t.threshold_positions.resize(n, static_cast<Eigen::Index>(m));
    t.binary_left.resize(n, static_cast<Eigen::Index>(binary_features.size()));
    // Row blocks, so that no two threads write the same cache line.
    threads.for_ranges(static_cast<std::size_t>(n), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
        const auto first = static_cast<Eigen::Index>(begin);
        const auto last = static_cast<Eigen::Index>(end);
        for (std::size_t j = 0; j < m; ++j) {
            const double* col = Z.col(binned_features[j]).data();
            for (Eigen::Index i = first; i < last; ++i) {
                t.threshold_positions(i, static_cast<Eigen::Index>(j)) =
                    static_cast<std::uint8_t>(std::min(threshold_position(thresholds[j], col[i]), kSaturatedPosition));
            }
        }
        for (std::size_t b = 0; b < binary_features.size(); ++b) {
            const double* col = Z.col(binary_features[b]).data();
            const double threshold = binary_thresholds != nullptr ? (*binary_thresholds)[b] : 0.0;
            for (Eigen::Index i = first; i < last; ++i) {
                t.binary_left(i, static_cast<Eigen::Index>(b)) =
                    col[i] <= threshold ? 1 : (std::isnan(col[i]) ? kBinaryMissing : 0);
            }
        }
    });
    return t;
}

NodeBuffer::NodeBuffer(std::size_t capacity, std::size_t m, std::size_t n_binary, bool with_positions,
                       bool with_weights)
    : capacity_(capacity),
      m_(m),
      n_binary_(n_binary),
      with_positions_(with_positions),
      with_weights_(with_weights),
      rows_(std::make_unique_for_overwrite<std::int32_t[]>(capacity)),
      target_(std::make_unique_for_overwrite<double[]>(capacity)),
      codes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * m)),
      positions_(std::make_unique_for_overwrite<std::uint8_t[]>(with_positions ? capacity * m : 0)),
      binary_left_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity * n_binary)),
      weight_(std::make_unique_for_overwrite<double[]>(with_weights ? capacity : 0)) {
    advise_huge_pages(rows_.get(), capacity * sizeof(std::int32_t));
    advise_huge_pages(target_.get(), capacity * sizeof(double));
    advise_huge_pages(codes_.get(), capacity * m);
    advise_huge_pages(positions_.get(), with_positions ? capacity * m : 0);
    advise_huge_pages(binary_left_.get(), capacity * n_binary);
    advise_huge_pages(weight_.get(), with_weights ? capacity * sizeof(double) : 0);
}

void NodeBuffer::gather(std::size_t first, std::span<const std::int32_t> rows, const Eigen::VectorXd& target,
                        const CodeMatrix& bin_codes, const SplitTables& tables, const Eigen::VectorXd* weights) {
    if (with_weights_) {
        for (std::size_t t = 0; t < rows.size(); ++t) weight_[first + t] = (*weights)[rows[t]];
    }
    const std::size_t m = m_;
    const std::size_t nb = n_binary_;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        const auto r = static_cast<std::size_t>(rows[t]);
        const std::size_t at = first + t;
        rows_[at] = rows[t];
        target_[at] = target[static_cast<Eigen::Index>(r)];
        if (m > 0) {
            std::memcpy(codes_.get() + at * m, bin_codes.data() + r * m, m);
            if (with_positions_) {
                std::memcpy(positions_.get() + at * m, tables.threshold_positions.data() + r * m, m);
            }
        }
        if (nb > 0) std::memcpy(binary_left_.get() + at * nb, tables.binary_left.data() + r * nb, nb);
    }
}

namespace {

// Nodes with fewer rows than this are divided on one thread; larger ones in
// blocks of this many rows.
constexpr std::size_t kRowsPerDivideBlock = 1 << 15;

// Values t0 ... t1 - 1 of `in` to `out` by their rows' sides (1: left), the
// left ones from left_at on, the others from right_at on, order kept.
// Branch-free, as the side of a row is as good as random: after `lefts`
// left rows before row t, a left row goes to left_at + lefts and a right
// one to right_at + (t - t0) - lefts (a conditional move).
template <class T>
void move_by_side(const std::uint8_t* __restrict side, const T* __restrict in, T* __restrict out, std::size_t t0,
                  std::size_t t1, std::size_t left_at, std::size_t right_at) {
    const std::size_t right_base = right_at - t0;
    std::size_t lefts = 0;
    for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t left = side[t];
        out[left != 0 ? left_at + lefts : right_base + t - lefts] = in[t];
        lefts += left;
    }
}

}  // namespace

template <std::size_t M>
std::size_t NodeBuffer::divide_rows(const NodeSlice& node, const SplitRule& rule, NodeBuffer& dest, std::size_t first,
                                    const Threads& threads, std::size_t searched_rows) {
    // M > 0: the number of binned features, known at compile time, so that
    // the per-row copies below are a few moves instead of library calls.
    const std::size_t m = M > 0 ? M : dest.m_;
    const std::size_t nb = dest.n_binary_;
    const std::size_t count = node.rows.size();
    const std::int32_t* const rows = node.rows.data();
    const double* const target = node.target.data();
    const std::uint8_t* const codes = node.codes;
    const std::uint8_t* const positions = node.positions;
    const std::uint8_t* const flags = node.binary_left;
    const bool with_positions = dest.with_positions_;
    // Which side every row goes to (1: left), decided by one loop per kind
    // of rule, then counted.
    const auto sides = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    std::uint8_t* __restrict const side = sides.get();
    const auto decide = [&](std::size_t t0, std::size_t t1) {
        const std::size_t index = rule.index;
        const std::uint8_t position = rule.position;
        // Everything the loops read, in locals: a byte store into the
        // sides could otherwise alias the captured pointers and force their
        // reload on every row.
        std::uint8_t* __restrict const to_side = side;
        const std::uint8_t* __restrict const in_codes = codes;
        const std::uint8_t* __restrict const in_positions = positions;
        const std::uint8_t* __restrict const in_flags = flags;
        const std::int32_t* __restrict const in_rows = rows;
        const double* __restrict const column = rule.column;
        const double threshold = rule.threshold;
        const std::size_t binary = nb;
        if (rule.by_category) {
            const std::uint8_t* const table = rule.code_left.data();
            for (std::size_t t = t0; t < t1; ++t) to_side[t] = table[in_codes[t * m + index]];
        } else if (!rule.binned) {
            const std::uint8_t missing = rule.missing_left ? kBinaryMissing : 1;
            for (std::size_t t = t0; t < t1; ++t) {
                const std::uint8_t flag = in_flags[t * binary + index];
                to_side[t] = flag == 1 || flag == missing ? 1 : 0;
            }
        } else if (rule.missing_left) {
            // Rows with the missing code go left too; the rules below send them right.
            const auto missing = static_cast<std::uint8_t>(rule.missing_code);
            for (std::size_t t = t0; t < t1; ++t) {
                const std::uint8_t code = in_codes[t * m + index];
                bool left = code == missing;
                if (rule.by_code) {
                    left = left || code <= position;
                } else if (column != nullptr) {
                    left = left || column[in_rows[t]] <= threshold;
                } else {
                    left = left || in_positions[t * m + index] <= position;
                }
                to_side[t] = left ? 1 : 0;
            }
        } else if (rule.by_code) {
            for (std::size_t t = t0; t < t1; ++t) to_side[t] = in_codes[t * m + index] <= position ? 1 : 0;
        } else if (column != nullptr) {
            for (std::size_t t = t0; t < t1; ++t) to_side[t] = column[in_rows[t]] <= threshold ? 1 : 0;  // NaN: right
        } else {
            for (std::size_t t = t0; t < t1; ++t) to_side[t] = in_positions[t * m + index] <= position ? 1 : 0;
        }
        std::size_t n_left = 0;
        for (std::size_t t = t0; t < t1; ++t) n_left += to_side[t];
        return n_left;
    };

    // Raw, non-aliasing destinations: byte stores could otherwise alias the
    // buffer's own members and force reloads on every row.
    std::int32_t* __restrict const out_rows = dest.rows_.get();
    double* __restrict const out_target = dest.target_.get();
    std::uint8_t* __restrict const out_codes = dest.codes_.get();
    std::uint8_t* __restrict const out_positions = dest.positions_.get();
    std::uint8_t* __restrict const out_flags = dest.binary_left_.get();
    // Whether the sides keep everything a search reads, or their rows' indices only.
    bool whole = true;
    const auto settle_whole = [&](std::size_t n_left) { whole = std::max(n_left, count - n_left) >= searched_rows; };
    // Rows t0 ... t1 - 1, the left ones from left_at on, the others from right_at on.
    const auto move_rows = [&](std::size_t t0, std::size_t t1, std::size_t left_at, std::size_t right_at) {
        if (!whole) {
            move_by_side(side, rows, out_rows, t0, t1, left_at, right_at);
            return;
        }
        // Everything the loop reads, in locals: stores through the byte
        // pointers could otherwise alias the captured references and force
        // reloads on every row.
        const std::uint8_t* __restrict const in_side = side;
        const std::int32_t* __restrict const in_rows = rows;
        const double* __restrict const in_target = target;
        const std::uint8_t* __restrict const in_codes = codes;
        const std::uint8_t* __restrict const in_positions = positions;
        const std::uint8_t* __restrict const in_flags = flags;
        std::int32_t* __restrict const to_rows = out_rows;
        double* __restrict const to_target = out_target;
        std::uint8_t* __restrict const to_codes = out_codes;
        std::uint8_t* __restrict const to_positions = out_positions;
        std::uint8_t* __restrict const to_flags = out_flags;
        const std::size_t width = m;
        const std::size_t binary = nb;
        const bool copy_positions = with_positions;
        // Each row to where move_by_side puts its index.
        const std::size_t right_base = right_at - t0;
        std::size_t lefts = 0;
        for (std::size_t t = t0; t < t1; ++t) {
            const std::size_t left = in_side[t];
            const std::size_t at = left != 0 ? left_at + lefts : right_base + t - lefts;
            lefts += left;
            to_rows[at] = in_rows[t];
            to_target[at] = in_target[t];
            if (width > 0) std::memcpy(to_codes + at * width, in_codes + t * width, width);
            if (copy_positions) std::memcpy(to_positions + at * width, in_positions + t * width, width);
            if (binary > 0) std::memcpy(to_flags + at * binary, in_flags + t * binary, binary);
        }
    };
    // Weights, where the rows carry them, follow the same moves.
    const double* const weight = node.weight.data();
    double* const out_weight = dest.weight_.get();
    const bool with_weights = dest.with_weights_;
    const auto move_weights = [&](std::size_t t0, std::size_t t1, std::size_t left_at, std::size_t right_at) {
        if (with_weights) move_by_side(side, weight, out_weight, t0, t1, left_at, right_at);
    };

    const std::size_t blocks = (count + kRowsPerDivideBlock - 1) / kRowsPerDivideBlock;
    if (threads.count() <= 1 || blocks < 2) {
        const std::size_t n_left = decide(0, count);
        settle_whole(n_left);
        move_rows(0, count, first, first + n_left);
        move_weights(0, count, first, first + n_left);
        return n_left;
    }
    // Every block counts its left rows, then moves its rows to where the
    // blocks before it end: the same places as in one pass.
    std::vector<std::size_t> lefts(blocks);
    const auto block_end = [&](std::size_t b) { return std::min(count, (b + 1) * kRowsPerDivideBlock); };
    threads.for_each(blocks, [&](std::size_t b) { lefts[b] = decide(b * kRowsPerDivideBlock, block_end(b)); });
    std::vector<std::size_t> lefts_before(blocks + 1, 0);
    for (std::size_t b = 0; b < blocks; ++b) lefts_before[b + 1] = lefts_before[b] + lefts[b];
    const std::size_t n_left = lefts_before[blocks];
    settle_whole(n_left);
    threads.for_each(blocks, [&](std::size_t b) {
        const std::size_t t0 = b * kRowsPerDivideBlock;
        move_rows(t0, block_end(b), first + lefts_before[b], first + n_left + (t0 - lefts_before[b]));
        move_weights(t0, block_end(b), first + lefts_before[b], first + n_left + (t0 - lefts_before[b]));
    });
    return n_left;
}

std::size_t NodeBuffer::divide(const NodeSlice& node, const SplitRule& rule, NodeBuffer& dest, std::size_t first,
                               const Threads& threads, std::size_t searched_rows) {
    return with_feature_count(dest.m_, [&](auto m) {
        return divide_rows<decltype(m)::value>(node, rule, dest, first, threads, searched_rows);
    });
}

NodeSlice NodeBuffer::slice(std::size_t first, std::size_t count) const {
    return {{rows_.get() + first, count},
            {target_.get() + first, count},
            codes_.get() + first * m_,
            with_positions_ ? positions_.get() + first * m_ : nullptr,
            binary_left_.get() + first * n_binary_,
            with_weights_ ? std::span<const double>(weight_.get() + first, count) : std::span<const double>()};
}

}  // namespace orma
