/*
 * Stores boosting options, a fitted model and free-form metadata in one byte string, and rebuilds
 * them from it. The string is a 24-byte header, a body of tagged and length-prefixed sections, and
 * a CRC-32 of everything before it. Fields carry no names, so the payload writers and the read
 * functions must visit them in the same order with the same widths, and the format version decides
 * which fields a reader expects. read_model_file checks the envelope first, then decodes each
 * section with its own Reader, then compares options and model with each other. Refused input ends
 * in fail, which throws std::invalid_argument.
 */
#include "tessaform/model_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaform {

namespace {

// Fields are copied in the machine's own byte order without swapping, so the layout on disk is
// little-endian just because the host is.
static_assert(std::endian::native == std::endian::little, "model files are written on little-endian machines");
static_assert(std::numeric_limits<double>::is_iec559, "model files store IEEE 754 doubles");

// Built like the PNG signature: a first byte outside ASCII and both kinds of line ending, so a
// transfer that strips the high bit or rewrites newlines spoils the signature and is noticed at
// once.
constexpr char kMagic[8] = {'\x89', 'T', 'F', 'M', '\r', '\n', '\x1a', '\n'};
// 8 + 4 + 4 + 8 bytes; read_model_file reads the fields at offsets 8, 12 and 16.
constexpr std::size_t kHeaderSize = 24;  // magic, version, section count, body length
constexpr std::size_t kTrailerSize = 4;  // CRC-32

constexpr char kOptionsTag[4] = {'O', 'P', 'T', 'S'};
constexpr char kModelTag[4] = {'M', 'O', 'D', 'L'};
constexpr char kMetadataTag[4] = {'M', 'E', 'T', 'A'};

// Bytes each record takes at least: bounds for the counts read before them.
constexpr std::size_t kNodeBytes = 4 + 8 + 4 + 4;            // feature, threshold, left, leaf id (+ 1 from version 2)
constexpr std::size_t kTreeMinBytes = 4 + 4 + kNodeBytes;    // radix, node count, one node
constexpr std::size_t kPartitionFixedBytes = 4 + 4 + 1 + 8;  // id, rows, fallback, intercept
// Partitioner count, one smallest tree, design flags and partition count: 4 + 28 + 1 + 4 = 37
// bytes. This must stay a lower bound for every version, or get_count would refuse valid files.
constexpr std::size_t kStageMinBytes = 4 + kTreeMinBytes + 1 + 4;

// Bits of a stage's design flags. Each bit announces an optional block, and the blocks follow in
// the order of the bits. read_stage refuses bits that the file's version does not know, so a new
// bit needs a new format version.
constexpr std::uint8_t kCoopWeightsFlag = 1;
constexpr std::uint8_t kInteractionFlag = 2;
constexpr std::uint8_t kMissingIndicatorsFlag = 4;  // from version 2
constexpr std::uint8_t kCategoricalFlag = 8;        // from version 4

// A node's side byte, from version 4 a set of flags: missing values go left;
// the node splits a categorical feature (its category set follows).
constexpr std::uint8_t kMissingLeftBit = 1;
constexpr std::uint8_t kCategoricalNodeBit = 2;

// Declared noreturn, so code after a failed check may rely on the condition it tested.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("model file: " + what); }

// ---------------------------------------------------------------- writing

class Writer {
public:
    // The type of the argument is part of the format: sizeof(T) bytes are written. Callers cast
    // enums and bools to a fixed width so that the layout does not depend on how those types are
    // declared.
    template <class T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        out_.append(raw, sizeof(T));
    }
    void put_bytes(const char* data, std::size_t n) { out_.append(data, n); }
    // Writes no count. The reader has to know the length from an earlier field, such as the
    // feature count or the design width.
    void put_doubles(const std::vector<double>& values) {
        for (const double v : values) put(v);
    }
    // For counts, which must be below 2^32, as the cast keeps just the low 32 bits.
    void put_u32(std::size_t value) { put(static_cast<std::uint32_t>(value)); }

    // Gives mutable access so that a finished buffer can be moved out. The Writer is not meant to
    // be used after that.
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Tag, 64-bit payload length, payload: a payload of 10 bytes takes 22 bytes in the file.
void write_section(Writer& file, const char (&tag)[4], const std::string& payload) {
    file.put_bytes(tag, 4);
    file.put(static_cast<std::uint64_t>(payload.size()));
    file.put_bytes(payload.data(), payload.size());
}

// read_options mirrors this sequence field by field. The numeric members are written with their
// declared types, so changing the type of one in BoostOptions changes the format. New fields go at
// the end, behind a version check in the reader.
std::string options_payload(const BoostOptions& o) {
    Writer w;
    w.put(static_cast<std::uint32_t>(o.objective));
    w.put(o.n_rounds);
    w.put(o.learning_rate);
    w.put(o.y_weight);
    w.put(o.orma_min_samples_leaf);
    w.put(o.orma_n_partitions);
    w.put(static_cast<std::uint32_t>(o.base_learner));
    w.put(o.alpha);
    w.put(o.min_samples_partition);
    w.put(o.partition_inner_rounds);
    w.put(o.orma_inner_rounds);
    w.put(o.refit_interval);
    w.put(static_cast<std::uint32_t>(o.orma_model));
    w.put(static_cast<std::uint8_t>(o.use_coop_weights));
    w.put(static_cast<std::uint8_t>(o.use_t_feature));
    w.put(static_cast<std::uint32_t>(o.split_thresholds));
    w.put(static_cast<std::uint8_t>(o.bounded_extrapolation));
    w.put(static_cast<std::uint8_t>(o.newton_steps));
    w.put(static_cast<std::uint32_t>(o.residual_target));
    w.put(o.min_split_gain);
    w.put(static_cast<std::uint8_t>(o.standardize));
    w.put(static_cast<std::uint32_t>(o.auto_sizing));
    w.put(static_cast<std::uint8_t>(o.missing_indicators));
    w.put(o.n_classes);
    w.put_u32(o.categorical_features.size());
    for (const std::int32_t j : o.categorical_features) w.put(j);
    w.put(static_cast<std::uint8_t>(o.prune_partitions));
    w.put(static_cast<std::uint8_t>(o.constant_partitions));
    w.put(o.min_partition_hessian);
    // bytes() returns an lvalue reference, so without the move the whole buffer would be copied
    // into the result.
    return std::move(w.bytes());
}

// Whether the model's partitions carry their training ranges: all of them or
// none (a fit records them for every partition or for none).
bool has_bounds(const FittedModel& m) {
    for (const FittedStage& stage : m.stages) {
        // The first partition found answers for the whole model. Stages without partitions are
        // passed over, and a model with no partitions at all gives false.
        for (const PartitionModel& p : stage.partitions) return !p.lower.empty();
    }
    return false;
}

// Likewise whether they carry fill values for missing values.
bool has_fills(const FittedModel& m) {
    for (const FittedStage& stage : m.stages) {
        for (const PartitionModel& p : stage.partitions) return !p.fill.empty();
    }
    return false;
}

// Writes the general fields first because the rest depends on them: the feature count and the two
// flags settle how long the arrays of a stage are. The flags are stored once for the model, not
// per partition, so every partition must agree with them.
std::string model_payload(const FittedModel& m) {
    Writer w;
    const bool bounded = has_bounds(m);
    const bool filled = has_fills(m);
    w.put(static_cast<std::uint32_t>(m.objective));
    w.put_u32(static_cast<std::size_t>(m.n_features));
    w.put(m.learning_rate);
    w.put_u32(m.base_scores.size());
    w.put_doubles(m.base_scores);
    w.put(static_cast<std::uint8_t>(bounded));
    w.put(static_cast<std::uint8_t>(filled));
    // One count serves both arrays, so center and scale must have the same length. Without
    // whitening the count is 0 and both arrays take no bytes.
    w.put_u32(m.whitening.center.size());
    w.put_doubles(m.whitening.center);
    w.put_doubles(m.whitening.scale);
    w.put_u32(m.stages.size());
    for (const FittedStage& stage : m.stages) {
        w.put_u32(stage.trees.size());
        for (std::size_t t = 0; t < stage.trees.size(); ++t) {
            // radices runs parallel to trees: entry t is the leaf count of tree t, and read_tree
            // needs it before the nodes to check the leaf ids.
            w.put(stage.radices[t]);
            const auto& nodes = stage.trees[t].nodes;
            w.put_u32(nodes.size());
            for (const orma::PartitionTree::Node& node : nodes) {
                // Unused fields get fixed values instead of whatever the node holds, so equal
                // trees give equal bytes. read_tree insists on exactly these values for a leaf.
                w.put(node.is_leaf ? std::int32_t{-1} : node.feature);
                w.put(node.is_leaf ? 0.0 : node.threshold);
                // Only the left child is stored. The right one must be the node after it, since
                // read_tree restores it as left + 1.
                w.put(node.is_leaf ? std::int32_t{-1} : node.left);
                w.put(node.is_leaf ? node.leaf_id : std::int32_t{-1});
                std::uint8_t side = 0;
                if (!node.is_leaf && node.missing_left) side |= kMissingLeftBit;
                if (!node.is_leaf && node.categorical) side |= kCategoricalNodeBit;
                w.put(side);
                // The category words follow categorical nodes alone, so node records differ in
                // length and cannot be addressed by index in the file.
                if ((side & kCategoricalNodeBit) != 0) {
                    for (const std::uint64_t word : node.left_categories.words) w.put(word);
                }
            }
        }
        const DesignTransform& design = stage.design;
        std::uint8_t flags = 0;
        if (!design.coop_weights.empty()) flags |= kCoopWeightsFlag;
        if (design.interaction) flags |= kInteractionFlag;
        if (!design.missing_indicators.empty()) flags |= kMissingIndicatorsFlag;
        if (!design.categorical.empty()) flags |= kCategoricalFlag;
        w.put(flags);
        // Writes nothing when the vector is empty, in which case its flag is clear too. No count
        // is stored: when present, there must be one weight per feature.
        w.put_doubles(design.coop_weights);
        if (design.interaction) {
            w.put(design.t_mean);
            w.put(design.t_std);
        }
        if (!design.missing_indicators.empty()) {
            w.put_u32(design.missing_indicators.size());
            for (const std::int32_t j : design.missing_indicators) w.put(j);
        }
        if (!design.categorical.empty()) {
            w.put_u32(design.categorical.size());
            for (const std::int32_t j : design.categorical) w.put(j);
        }
        w.put_u32(stage.partitions.size());
        for (const PartitionModel& p : stage.partitions) {
            w.put(p.id);
            w.put(p.n_samples);
            w.put(static_cast<std::uint8_t>(p.fit.fallback));
            w.put(p.fit.intercept);
            // Written without a count. The reader derives the length from the design and the
            // feature count, so coef, lower, upper and fill must each have exactly one entry per
            // design column, also for a fallback partition.
            w.put_doubles(p.fit.coef);
            if (bounded) {
                w.put_doubles(p.lower);
                w.put_doubles(p.upper);
            }
            if (filled) w.put_doubles(p.fill);
        }
    }
    return std::move(w.bytes());
}

// ---------------------------------------------------------------- reading

// Reads fixed-width little-endian fields from a byte range, refusing to read
// past its end. `what` names the range in messages.
class Reader {
public:
    // Keeps a view and no copy of the bytes, so the underlying buffer must outlive the Reader and
    // the views that get_bytes returns.
    Reader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    // Cannot wrap around, because every read checks its length against this value before it
    // advances at_.
    std::size_t remaining() const { return bytes_.size() - at_; }

    template <class T>
    T get(const char* field) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (remaining() < sizeof(T)) fail(what_ + " ends inside " + field);
        T value;
        // Copied rather than read through a cast pointer, because fields are not aligned: a double
        // that follows a one-byte flag can start at any offset.
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }

    std::string_view get_bytes(std::size_t n, const char* field) {
        if (remaining() < n) fail(what_ + " ends inside " + field);
        const std::string_view out = bytes_.substr(at_, n);
        at_ += n;
        return out;
    }

    // A count of records of at least `record_bytes` bytes each, checked
    // against the bytes left before anything is allocated for them.
    std::size_t get_count(const char* field, std::size_t record_bytes) {
        const std::uint32_t count = get<std::uint32_t>(field);
        // Divides instead of multiplying, so that no product can overflow. With 100 bytes left and
        // records of 8 bytes, a count of 13 is refused because 100 / 8 = 12. A record size of 0
        // skips the check and avoids a division by zero.
        if (record_bytes > 0 && count > remaining() / record_bytes) {
            fail(what_ + ": " + field + " " + std::to_string(count) + " needs at least " +
                 std::to_string(static_cast<std::uint64_t>(count) * record_bytes) + " bytes, only " +
                 std::to_string(remaining()) + " remain");
        }
        return count;
    }

    std::vector<double> get_doubles(std::size_t n, const char* field) {
        // Compared by division for the same reason as in get_count: n * 8 could wrap around for a
        // huge n and pass.
        if (n > remaining() / sizeof(double)) fail(what_ + " ends inside " + field);
        std::vector<double> out(n);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) std::memcpy(out.data(), bytes_.data() + at_, n * sizeof(double));
        at_ += n * sizeof(double);
        return out;
    }

    // Leftover bytes mean that the payload does not match the layout of its version, even though
    // each field could be read.
    void expect_end() const {
        if (remaining() != 0) fail(what_ + " has " + std::to_string(remaining()) + " unread bytes at its end");
    }

    const std::string& what() const { return what_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
    std::string what_;
};

// `count` is the number of values the file's version knows, 0 ... count - 1. The cast comes after
// the check, so no unknown enumerator reaches the options or the model.
template <class Enum>
Enum get_enum(Reader& r, const char* field, std::uint32_t count) {
    const auto value = r.get<std::uint32_t>(field);
    if (value >= count) fail(r.what() + ": unknown " + field + " " + std::to_string(value));
    return static_cast<Enum>(value);
}

// Refuses 2 ... 255 instead of treating them as true, which also catches a reader that has lost
// its place in the payload.
bool get_flag(Reader& r, const char* field) {
    const auto value = r.get<std::uint8_t>(field);
    if (value > 1) fail(r.what() + ": " + field + " must be 0 or 1, got " + std::to_string(value));
    return value == 1;
}

void check_finite(const Reader& r, double value, const std::string& field) {
    if (!std::isfinite(value)) fail(r.what() + ": " + field + " is not finite");
}

// Reads what options_payload writes, with version checks around the later additions. Fields that
// an older file lacks either get an explicit value here or keep the default of BoostOptions. The
// ranges are checked at the end, on the complete record.
BoostOptions read_options(std::string_view payload, std::uint32_t version) {
    Reader r(payload, "options section");
    BoostOptions o;
    // Files before version 3 know just the first two objectives, so a 2 in such a file is refused.
    o.objective = get_enum<Objective>(r, "objective", version >= 3 ? 3 : 2);
    o.n_rounds = r.get<std::int32_t>("n_rounds");
    o.learning_rate = r.get<double>("learning_rate");
    o.y_weight = r.get<double>("y_weight");
    o.orma_min_samples_leaf = r.get<std::int32_t>("orma_min_samples_leaf");
    o.orma_n_partitions = r.get<std::int32_t>("orma_n_partitions");
    o.base_learner = get_enum<Learner>(r, "base_learner", 3);
    o.alpha = r.get<double>("alpha");
    o.min_samples_partition = r.get<std::int32_t>("min_samples_partition");
    o.partition_inner_rounds = r.get<std::int32_t>("partition_inner_rounds");
    o.orma_inner_rounds = r.get<std::int32_t>("orma_inner_rounds");
    o.refit_interval = r.get<std::int32_t>("refit_interval");
    o.orma_model = get_enum<PartitionerModel>(r, "orma_model", 5);
    o.use_coop_weights = get_flag(r, "use_coop_weights");
    o.use_t_feature = get_flag(r, "use_t_feature");
    o.split_thresholds = get_enum<SplitThresholds>(r, "split_thresholds", 2);
    o.bounded_extrapolation = get_flag(r, "bounded_extrapolation");
    o.newton_steps = get_flag(r, "newton_steps");
    o.residual_target = get_enum<ResidualTarget>(r, "residual_target", 2);
    o.min_split_gain = r.get<double>("min_split_gain");
    o.standardize = get_flag(r, "standardize");
    o.auto_sizing = get_enum<AutoSizing>(r, "auto_sizing", 2);
    // The version test must come first: && then skips get_flag for version 1, where the byte does
    // not exist and reading it would shift every later field.
    o.missing_indicators = version >= 2 && get_flag(r, "missing_indicators");
    if (version >= 3) o.n_classes = r.get<std::int32_t>("n_classes");
    if (version >= 4) {
        const std::size_t count = r.get_count("categorical feature count", 4);
        for (std::size_t k = 0; k < count; ++k) {
            o.categorical_features.push_back(r.get<std::int32_t>("categorical feature"));
        }
    }
    // Models of earlier versions were fitted without pruning.
    o.prune_partitions = version >= 5 && get_flag(r, "prune_partitions");
    // ... and with linear partition models of any weight.
    if (version >= 6) {
        o.constant_partitions = get_flag(r, "constant_partitions");
        o.min_partition_hessian = r.get<double>("min_partition_hessian");
    }
    r.expect_end();
    try {
        // Applies the same range rules as for options from elsewhere. The exception is caught and
        // thrown again through fail so that the message names the section.
        check_ranges(o);
    } catch (const std::invalid_argument& e) {
        fail(std::string("options section: ") + e.what());
    }
    return o;
}

// The nodes, whose children each come after their parent, form one tree:
// every node but the root has exactly one parent (so every node is reached
// from the root, by exactly one path, which ends at a leaf), and the leaves
// carry the ids 0 ... radix - 1, each once.
void check_tree_shape(const Reader& r, const std::vector<orma::PartitionTree::Node>& nodes, std::int32_t radix) {
    // Shared by the early test on the node count and the final one, so both give the same message.
    const auto leaf_count_refused = [&](std::size_t leaves) {
        fail(r.what() + ": a partitioner of " + std::to_string(radix) + " leaves has " + std::to_string(leaves) +
             " leaf nodes");
    };
    // Checked before the flags of the leaf ids are allocated.
    if (static_cast<std::size_t>(radix) > nodes.size()) {
        // The leaves are counted here for the message alone; the main loop has not run yet.
        leaf_count_refused(static_cast<std::size_t>(
            std::count_if(nodes.begin(), nodes.end(), [](const auto& node) { return node.is_leaf; })));
    }
    std::vector<std::uint8_t> has_parent(nodes.size(), 0);
    std::vector<std::uint8_t> has_leaf(static_cast<std::size_t>(radix), 0);
    std::size_t leaves = 0;
    for (const orma::PartitionTree::Node& node : nodes) {
        if (node.is_leaf) {
            // Indexing without a range check relies on read_tree, which has already confined leaf
            // ids to 0 ... radix - 1 and children to existing nodes.
            std::uint8_t& seen = has_leaf[static_cast<std::size_t>(node.leaf_id)];
            if (seen != 0) fail(r.what() + ": leaf id " + std::to_string(node.leaf_id) + " appears twice in a tree");
            seen = 1;
            ++leaves;
            continue;
        }
        for (const std::int32_t child : {node.left, node.right}) {
            std::uint8_t& seen = has_parent[static_cast<std::size_t>(child)];
            // Adjacent child pairs can overlap. If node 0 has children 1 and 2, and node 1 has
            // children 2 and 3, node 2 is claimed twice and the tree is refused here.
            if (seen != 0) fail(r.what() + ": node " + std::to_string(child) + " of a tree has a second parent");
            seen = 1;
        }
    }
    // Starts at 1 because the root has no parent. It cannot have been claimed as a child either,
    // since children have larger indices than their parent.
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        if (has_parent[i] == 0) fail(r.what() + ": node " + std::to_string(i) + " of a tree has no parent");
    }
    // The ids are distinct and below radix, so a count equal to radix means that each id occurs
    // exactly once.
    if (leaves != static_cast<std::size_t>(radix)) leaf_count_refused(leaves);
}

// Checks every node by itself while reading, then the shape of the whole tree, and only then hands
// the nodes to restore. `radix` is the leaf count read just before the tree.
orma::PartitionTree read_tree(Reader& r, Eigen::Index n_features, std::int32_t radix, std::uint32_t version) {
    // A node takes 20 bytes in version 1 and 21 from version 2. Category words come on top, so
    // this remains a lower bound.
    const std::size_t n_nodes = r.get_count("node count", kNodeBytes + (version >= 2 ? 1 : 0));
    if (n_nodes == 0) fail(r.what() + ": a tree without nodes");
    std::vector<orma::PartitionTree::Node> nodes(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) {
        orma::PartitionTree::Node& node = nodes[i];
        const auto feature = r.get<std::int32_t>("node feature");
        const auto threshold = r.get<double>("node threshold");
        const auto left = r.get<std::int32_t>("node child");
        const auto leaf_id = r.get<std::int32_t>("node leaf id");
        // Version 1 sends missing values right at every split; from version
        // 4 the byte holds flags.
        if (version >= 4) {
            const auto side = r.get<std::uint8_t>("node flags");
            // Just bits 1 and 2 are defined, so a byte of 4 or more is refused rather than partly
            // understood.
            if ((side & ~(kMissingLeftBit | kCategoricalNodeBit)) != 0) {
                fail(r.what() + ": unknown node flags " + std::to_string(side));
            }
            node.missing_left = (side & kMissingLeftBit) != 0;
            node.categorical = (side & kCategoricalNodeBit) != 0;
            if (node.categorical) {
                // Has to happen before the leaf test below: the words follow the flags in the byte
                // stream, and the next node starts after them.
                for (std::uint64_t& word : node.left_categories.words) word = r.get<std::uint64_t>("node categories");
            }
        } else {
            node.missing_left = version >= 2 && get_flag(r, "node missing side");
        }
        // The leaf id tells the kinds of node apart: 0 or more is a leaf, -1 a split, and any
        // other negative value is refused further down.
        if (leaf_id >= 0) {
            if (node.missing_left) fail(r.what() + ": a leaf with a side for missing values");
            if (node.categorical) fail(r.what() + ": a leaf with categories");
            if (leaf_id >= radix) {
                fail(r.what() + ": leaf id " + std::to_string(leaf_id) + " of a tree with " + std::to_string(radix) +
                     " leaves");
            }
            // A leaf's other fields are written as -1, 0.0 and -1.
            if (feature != -1 || left != -1 || std::bit_cast<std::uint64_t>(threshold) != 0) {
                // The threshold is compared by its bits, so -0.0 is refused too, although it
                // equals 0.0 as a number.
                fail(r.what() + ": leaf " + std::to_string(i) + " has a feature, a threshold or children");
            }
            node.is_leaf = true;
            node.leaf_id = leaf_id;
            continue;
        }
        if (leaf_id != -1) fail(r.what() + ": node " + std::to_string(i) + " has leaf id " + std::to_string(leaf_id));
        if (feature < 0 || feature >= n_features) {
            fail(r.what() + ": node feature " + std::to_string(feature) + " outside 0 ... " +
                 std::to_string(n_features - 1));
        }
        // Children come after their parent, right next to each other: routing
        // a row only ever moves forward and ends at a leaf.
        if (left <= static_cast<std::int64_t>(i) || static_cast<std::size_t>(left) + 1 >= n_nodes) {
            // In a tree of 3 nodes, node 0 may have left child 1, with 2 as the right one; left
            // child 2 would need a node 3. The test against i comes first and also rules out
            // negative values before the cast to an unsigned type.
            fail(r.what() + ": node " + std::to_string(i) + " has children " + std::to_string(left) + " and " +
                 std::to_string(static_cast<std::int64_t>(left) + 1) + " in a tree of " + std::to_string(n_nodes) +
                 " nodes");
        }
        // Infinite thresholds are accepted. NaN is not, because every ordered comparison with it
        // is false.
        if (std::isnan(threshold)) fail(r.what() + ": a node threshold is not a number");
        node.feature = feature;
        node.threshold = threshold;
        node.left = left;
        node.right = left + 1;
    }
    // Runs after the loop because it indexes by child and leaf id, which must all be in range, and
    // before the nodes are moved away.
    check_tree_shape(r, nodes, radix);
    return orma::PartitionTree::restore(std::move(nodes), radix, n_features);
}

// Reads in dependency order: the trees give the bound for partition ids, the design gives the
// number of columns, and the partitions are checked against both. `bounded` and `filled` come from
// the model's general fields and change the length of every partition record.
FittedStage read_stage(Reader& r, Eigen::Index n_features, bool bounded, bool filled, std::uint32_t version) {
    FittedStage stage;
    const std::size_t n_trees = r.get_count("partitioner count", kTreeMinBytes);
    if (n_trees == 0 || n_trees > static_cast<std::size_t>(kMaxOrmaInnerRounds)) {
        fail(r.what() + ": " + std::to_string(n_trees) + " partitioners in a stage (1 ... " +
             std::to_string(kMaxOrmaInnerRounds) + " allowed)");
    }
    // Combined partition ids run from 0 to the product of the leaf counts less one: trees with 4
    // and 5 leaves give 20 ids, 0 ... 19.
    std::int64_t id_bound = 1;
    // Room for exactly the stage's partitioners (the count is bounded by the
    // bytes left).
    stage.radices.reserve(n_trees);
    stage.trees.reserve(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) {
        const auto radix = r.get<std::int32_t>("leaf count");
        if (radix < 1) fail(r.what() + ": a partitioner with " + std::to_string(radix) + " leaves");
        id_bound *= radix;
        // Tested after each factor, so the product cannot overflow: both the earlier product and
        // the new radix are at most 2^31 - 1, and their product fits in 64 bits.
        if (id_bound > std::numeric_limits<std::int32_t>::max()) {
            fail(r.what() + ": the partitioners of a stage combine to more than 2^31 - 1 partition ids");
        }
        stage.radices.push_back(radix);
        stage.trees.push_back(read_tree(r, n_features, radix, version));
    }

    const auto flags = r.get<std::uint8_t>("design flags");
    // The accepted bits add up to 3 in version 1, 7 in versions 2 and 3, and 15 from version 4. An
    // unknown bit has to be refused, because the block it announces would be read as the fields
    // that follow.
    const std::uint8_t known = kCoopWeightsFlag | kInteractionFlag | (version >= 2 ? kMissingIndicatorsFlag : 0) |
                               (version >= 4 ? kCategoricalFlag : 0);
    if ((flags & ~known) != 0) {
        fail(r.what() + ": unknown design flags " + std::to_string(flags));
    }
    if ((flags & kCoopWeightsFlag) != 0) {
        stage.design.coop_weights = r.get_doubles(static_cast<std::size_t>(n_features), "cooperation weights");
        for (const double w : stage.design.coop_weights) check_finite(r, w, "a cooperation weight");
    }
    if ((flags & kInteractionFlag) != 0) {
        stage.design.interaction = true;
        stage.design.t_mean = r.get<double>("interaction mean");
        stage.design.t_std = r.get<double>("interaction standard deviation");
        check_finite(r, stage.design.t_mean, "the interaction mean");
        // A spread plus a positive floor.
        if (!(std::isfinite(stage.design.t_std) && stage.design.t_std > 0.0)) {
            // Reached for zero, negative, infinite and NaN values alike.
            fail(r.what() + ": the interaction standard deviation is not positive");
        }
    }
    if ((flags & kMissingIndicatorsFlag) != 0) {
        const std::size_t count = r.get_count("missing indicator count", 4);
        for (std::size_t k = 0; k < count; ++k) {
            const auto j = r.get<std::int32_t>("missing indicator feature");
            // Strictly ascending order also rules out duplicates. back() is evaluated for k > 0
            // alone, when the list already has an entry.
            if (j < 0 || j >= n_features || (k > 0 && j <= stage.design.missing_indicators.back())) {
                fail(r.what() + ": missing indicator features must ascend within 0 ... " +
                     std::to_string(n_features - 1) + ", got " + std::to_string(j));
            }
            stage.design.missing_indicators.push_back(j);
        }
    }
    if ((flags & kCategoricalFlag) != 0) {
        const std::size_t count = r.get_count("categorical feature count", 4);
        for (std::size_t k = 0; k < count; ++k) {
            const auto j = r.get<std::int32_t>("categorical feature");
            // The order matters beyond this function: read_model_file searches this list with
            // binary_search and compares it entry by entry with the one in the options.
            if (j < 0 || j >= n_features || (k > 0 && j <= stage.design.categorical.back())) {
                fail(r.what() + ": categorical features must ascend within 0 ... " + std::to_string(n_features - 1) +
                     ", got " + std::to_string(j));
            }
            stage.design.categorical.push_back(j);
        }
    }
    // Valid only once every optional block has been read, since the width is computed from the
    // finished design.
    const auto width = static_cast<std::size_t>(stage.design.width(n_features));

    const std::size_t n_partitions =
        r.get_count("partition count", kPartitionFixedBytes + 8 * width * (1 + (bounded ? 2 : 0) + (filled ? 1 : 0)));
    // A stage may have fewer partitions than ids, but not more, as each id has at most one
    // partition.
    if (static_cast<std::int64_t>(n_partitions) > id_bound) {
        fail(r.what() + ": " + std::to_string(n_partitions) + " partitions in a stage of " + std::to_string(id_bound) +
             " partition ids");
    }
    stage.partitions.resize(n_partitions);
    for (std::size_t k = 0; k < n_partitions; ++k) {
        PartitionModel& p = stage.partitions[k];
        p.id = r.get<std::int32_t>("partition id");
        // Strictly ascending ids mean that no id appears twice; the previous entry has already
        // been read when k > 0.
        if (p.id < 0 || p.id >= id_bound || (k > 0 && p.id <= stage.partitions[k - 1].id)) {
            fail(r.what() + ": partition ids must ascend within 0 ... " + std::to_string(id_bound - 1) + ", got " +
                 std::to_string(p.id));
        }
        p.n_samples = r.get<std::int32_t>("partition row count");
        if (p.n_samples < 0) fail(r.what() + ": a partition with a negative row count");
        p.fit.fallback = get_flag(r, "partition fallback");
        // A fit on finite training data (which is all a fit accepts) gives
        // finite values: its models and the ranges of its design columns.
        p.fit.intercept = r.get<double>("partition intercept");
        check_finite(r, p.fit.intercept, "a partition's intercept");
        // Fallback partitions store their coefficients as well, so the record length does not
        // depend on the fallback flag.
        p.fit.coef = r.get_doubles(width, "partition coefficients");
        for (const double c : p.fit.coef) check_finite(r, c, "a partition's coefficient");
        if (bounded) {
            p.lower = r.get_doubles(width, "partition lower bounds");
            p.upper = r.get_doubles(width, "partition upper bounds");
            for (std::size_t j = 0; j < width; ++j) {
                check_finite(r, p.lower[j], "a partition's lower bound");
                check_finite(r, p.upper[j], "a partition's upper bound");
                // Clipping to [lower, upper] needs lower <= upper.
                if (!(p.lower[j] <= p.upper[j])) fail(r.what() + ": a partition's bounds are not ordered");
            }
        }
        if (filled) {
            p.fill = r.get_doubles(width, "partition fill values");
            for (const double v : p.fill) check_finite(r, v, "a partition's fill value");
        }
    }
    return stage;
}

// Mirrors model_payload. The general fields are checked before the stages because they set the
// array lengths there; the result is handed out as const once it is complete.
std::shared_ptr<const FittedModel> read_model(std::string_view payload, std::uint32_t version) {
    Reader r(payload, "model section");
    auto m = std::make_shared<FittedModel>();
    m->objective = get_enum<Objective>(r, "objective", version >= 3 ? 3 : 2);
    const auto n_features = r.get<std::uint32_t>("feature count");
    // Node features and feature lists are stored as signed 32-bit numbers, so a larger feature
    // count could not be indexed.
    if (n_features > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        fail("model section: feature count " + std::to_string(n_features) + " too large");
    }
    m->n_features = static_cast<Eigen::Index>(n_features);
    m->learning_rate = r.get<double>("learning rate");
    check_finite(r, m->learning_rate, "the learning rate");
    // Up to version 2 a single base score; from version 3 one per output.
    const std::size_t n_outputs = version >= 3 ? r.get_count("output count", sizeof(double)) : 1;
    // Also keeps n_outputs from being a zero divisor in the stage count test below.
    if (n_outputs == 0) fail("model section: a model without outputs");
    m->base_scores = r.get_doubles(n_outputs, "base scores");
    for (const double score : m->base_scores) check_finite(r, score, "a base score");
    const bool bounded = get_flag(r, "bounded extrapolation");
    // As in read_options, the version test stands first so that version 1 files do not lose a byte
    // here.
    const bool filled = version >= 2 && get_flag(r, "fill values");

    const std::size_t whitened = r.get_count("whitening count", 2 * sizeof(double));
    // Whitening is all or nothing: either no columns or exactly one centre and one scale per
    // feature.
    if (whitened != 0 && whitened != n_features) {
        fail("model section: whitening of " + std::to_string(whitened) + " columns for " + std::to_string(n_features) +
             " features");
    }
    std::vector<double> center = r.get_doubles(whitened, "whitening centres");
    std::vector<double> scale = r.get_doubles(whitened, "whitening scales");
    for (std::size_t j = 0; j < whitened; ++j) {
        check_finite(r, center[j], "a whitening centre");
        if (!(std::isfinite(scale[j]) && scale[j] > 0.0)) fail("model section: a whitening scale is not positive");
    }

    const std::size_t n_stages = r.get_count("stage count", kStageMinBytes);
    if (n_stages > 0 && (whitened == 0 || n_features == 0)) {
        fail("model section: stages without features or whitening");
    }
    // Every round adds one stage per output. With 3 outputs, 6 stages make 2 rounds, while 7 would
    // leave a round incomplete.
    if (n_stages % n_outputs != 0) {
        fail("model section: " + std::to_string(n_stages) + " stages are not whole rounds of " +
             std::to_string(n_outputs) + " outputs");
    }
    // Without stored columns the whitening keeps its default state and is not marked as fitted.
    if (whitened > 0) {
        m->whitening.center = std::move(center);
        m->whitening.scale = std::move(scale);
        m->whitening.fitted = true;
    }
    m->stages.reserve(n_stages);
    for (std::size_t k = 0; k < n_stages; ++k) {
        m->stages.push_back(read_stage(r, m->n_features, bounded, filled, version));
    }
    r.expect_end();
    return m;
}

// A section tag as a message shows it: printable ASCII as it is, any other
// byte as \xNN (a tag read from a damaged file can hold any bytes).
std::string shown_tag(std::string_view tag) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : tag) {
        const auto byte = static_cast<unsigned char>(ch);
        // The backslash and the quote are escaped as well, so an escape in a message cannot be
        // confused with literal text and the quotes around the tag stay unambiguous.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '\'') {
            out += ch;
        } else {
            out += "\\x";
            // Uses the unsigned byte, because a negative char would give a negative index. Byte
            // 0x89 gives the digits 8 and 9, shown as \x89.
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// Does no bounds check: the caller must make sure that at + 4 lies within the bytes.
// read_model_file does so with its minimum length test and its check of the body length.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::uint64_t read_u64(std::string_view bytes, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

}  // namespace

// The common CRC-32 as used by zlib and PNG, with reflected bits, all ones as the start value and
// a final inversion. The text 123456789 gives 0xCBF43926, which is a quick test after a change.
std::uint32_t crc32(std::string_view bytes) {
    // Built on the first call and shared afterwards; the language guarantees that concurrent first
    // calls initialize it once.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Divides one byte value bit by bit. For i = 128 the first seven steps just shift it
            // down to 1, and the eighth turns that into 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFU;
    // The low byte of the running value, combined with the next input byte, picks the table entry
    // that stands for eight single-bit steps.
    for (const char ch : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFU] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

// Builds the body first, because the header in front of it holds its length.
std::string write_model_file(const BoostOptions& options, const FittedModel& model, std::string_view metadata) {
    Writer body;
    write_section(body, kOptionsTag, options_payload(options));
    write_section(body, kModelTag, model_payload(model));
    // Written even when the metadata is empty, so the section count below does not vary.
    write_section(body, kMetadataTag, std::string(metadata));

    Writer file;
    file.put_bytes(kMagic, sizeof kMagic);
    file.put(kModelFormatVersion);
    // Must equal the number of write_section calls above. With a smaller number the reader would
    // find unread bytes, with a larger one it would run out of body.
    file.put(std::uint32_t{3});
    file.put(static_cast<std::uint64_t>(body.bytes().size()));
    file.put_bytes(body.bytes().data(), body.bytes().size());
    // The argument is evaluated before put appends anything, so the checksum covers the header and
    // the body but not itself.
    file.put(crc32(file.bytes()));
    return std::move(file.bytes());
}

// The checks go from the outside in, and each one makes the next read possible. The version is
// tested before the lengths and the checksum, so a file in a newer format gets the advice to
// upgrade even if its layout differs.
ModelFile read_model_file(std::string_view bytes) {
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        fail("not a Tessaform model (the first bytes are not the model file signature)");
    }
    if (bytes.size() < kHeaderSize + kTrailerSize) {
        fail("truncated: " + std::to_string(bytes.size()) + " bytes, shorter than the header and checksum (" +
             std::to_string(kHeaderSize + kTrailerSize) + ")");
    }
    const std::uint32_t version = read_u32(bytes, 8);
    if (version > kModelFormatVersion) {
        fail("written in format version " + std::to_string(version) +
             ", but this version of tessaform reads "
             "format versions up to " +
             std::to_string(kModelFormatVersion) + "; upgrade tessaform to load it");
    }
    if (version == 0) fail("format version 0 does not exist");
    const std::uint32_t n_sections = read_u32(bytes, 12);
    const std::uint64_t body_length = read_u64(bytes, 16);
    // Cannot wrap around after the minimum length test. A file of 100 bytes leaves 72 for the
    // body, and the header must announce exactly that many.
    const std::uint64_t available = bytes.size() - kHeaderSize - kTrailerSize;
    if (body_length > available) {
        fail("truncated: the header announces " + std::to_string(body_length + kHeaderSize + kTrailerSize) +
             " bytes, only " + std::to_string(bytes.size()) + " are present");
    }
    if (body_length < available) {
        fail(std::to_string(available - body_length) + " bytes follow the end of the model");
    }
    // The body length now equals the available bytes, so the cast loses nothing and the checksum
    // sits directly after the body.
    const std::size_t checked_length = kHeaderSize + static_cast<std::size_t>(body_length);
    const std::uint32_t stored_crc = read_u32(bytes, checked_length);
    const std::uint32_t actual_crc = crc32(bytes.substr(0, checked_length));
    if (stored_crc != actual_crc) fail("checksum mismatch: the file is corrupted");

    Reader body(bytes.substr(kHeaderSize, static_cast<std::size_t>(body_length)), "model file body");
    std::string_view options_bytes, model_bytes, metadata_bytes;
    // Indexed like the branches below: 0 for options, 1 for model, 2 for metadata.
    bool seen[3] = {false, false, false};
    // The section count needs no limit of its own: if it is too high, reading the next tag fails
    // at the end of the body.
    for (std::uint32_t s = 0; s < n_sections; ++s) {
        const std::string_view tag = body.get_bytes(4, "a section tag");
        const auto length = body.get<std::uint64_t>("a section length");
        // Compared as a 64-bit number before the cast to std::size_t, which could cut it short on
        // a 32-bit platform.
        if (length > body.remaining()) {
            fail("section '" + shown_tag(tag) + "' announces " + std::to_string(length) + " bytes, only " +
                 std::to_string(body.remaining()) + " remain");
        }
        const std::string_view payload = body.get_bytes(static_cast<std::size_t>(length), "a section");
        int index = -1;
        if (tag == std::string_view(kOptionsTag, 4)) {
            // Sections may come in any order. The loop just notes where each payload lies, and
            // decoding waits until all of them have been found.
            index = 0, options_bytes = payload;
        } else if (tag == std::string_view(kModelTag, 4)) {
            index = 1, model_bytes = payload;
        } else if (tag == std::string_view(kMetadataTag, 4)) {
            index = 2, metadata_bytes = payload;
        } else {
            // Refused rather than skipped, so adding a section requires a new format version.
            fail("unknown section '" + shown_tag(tag) + "'");
        }
        if (seen[index]) fail("section '" + shown_tag(tag) + "' appears twice");
        seen[index] = true;
    }
    body.expect_end();
    // Options and model are required. Missing metadata is accepted and ends up as an empty string.
    if (!seen[0]) fail("the options section is missing");
    if (!seen[1]) fail("the model section is missing");

    ModelFile file;
    file.options = read_options(options_bytes, version);
    file.model = read_model(model_bytes, version);
    if (file.model->objective != file.options.objective) fail("the model and its options name different objectives");
    // Exact comparison is right here, because doubles are stored bit for bit. The model's rate is
    // known to be finite, so a NaN in the options also counts as a mismatch.
    if (file.model->learning_rate != file.options.learning_rate) {
        fail("the model and its options name different learning rates");
    }
    if (file.model->n_outputs() != static_cast<std::size_t>(file.options.n_outputs())) {
        fail("the model has " + std::to_string(file.model->n_outputs()) + " outputs, its options " +
             std::to_string(file.options.n_outputs()));
    }
    try {
        // Can be done only now: the check needs the feature count, which is stored in the model
        // section and not with the options.
        check_categorical(file.options, file.model->n_features);
    } catch (const std::invalid_argument& e) {
        fail(std::string("options section: ") + e.what());
    }
    for (const FittedStage& stage : file.model->stages) {
        // Compares contents and order. For files before version 4 both lists are empty, so the
        // test passes.
        if (stage.design.categorical != file.options.categorical_features) {
            fail("the options and a stage name different categorical features");
        }
        for (const orma::PartitionTree& tree : stage.trees) {
            for (const orma::PartitionTree::Node& node : tree.nodes) {
                // Relies on the ascending order that read_stage enforced for this list. A
                // categorical split on any other feature contradicts the stage's design.
                if (node.categorical && !std::binary_search(stage.design.categorical.begin(),
                                                            stage.design.categorical.end(),
                                                            node.feature)) {
                    fail("a node splits feature " + std::to_string(node.feature) +
                         " into categories, "
                         "but it is not categorical");
                }
            }
        }
    }
    // Copied, so that the result does not refer to the caller's bytes.
    file.metadata = std::string(metadata_bytes);
    return file;
}

}  // namespace tessaform
