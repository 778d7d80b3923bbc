// Model files: round trips of fitted models, the checksum, and refusal of
// truncated, corrupted, newer and foreign files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "tessaform/model_format.hpp"
#include "test_support.hpp"

using tessaform::BoostOptions;
using tessaform::FittedModel;
using tessaform::ModelFile;
using tessaform::read_model_file;
using tessaform::TessaformClassifier;
using tessaform::TessaformConfig;
using tessaform::TessaformRegressor;
using tessaform::write_model_file;
using test_support::contains;
using test_support::same_bits;

namespace {

constexpr std::size_t kHeaderSize = 24;  // magic, version, section count, body length
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kBodyLengthAt = 16;

// Metadata is opaque bytes, NULs and non-ASCII included.
constexpr char kMetadataBytes[] = "{\"feature_names\": [\"a\", \"b\"]}\0\xff";
const std::string kMetadata(kMetadataBytes, sizeof kMetadataBytes - 1);

struct Data {
    Eigen::MatrixXd X = test_support::normal_matrix(60, 2, 71);
    Eigen::VectorXd y = test_support::smooth_target(X, 72);
    Eigen::MatrixXd new_rows = test_support::normal_matrix(25, 2, 73) * 1.5;
};

// A tiny model: 60 rows, two features, two rounds, a few partitions.
TessaformConfig tiny_config() {
    TessaformConfig cfg = test_support::small_config(2);
    cfg.learning_rate = 0.3;
    cfg.y_weight = 0.25;
    cfg.orma_n_partitions = 4;
    cfg.orma_min_samples_leaf = 6;
    cfg.min_samples_partition = 8;
    return cfg;
}

struct Fitted {
    BoostOptions options;
    std::shared_ptr<const FittedModel> model;
};

Fitted fit(const Data& d, const TessaformConfig& cfg, bool classifier) {
    if (classifier) {
        TessaformClassifier c(cfg);
        c.fit(d.X, test_support::labels_of(d.y));
        return {c.options(), c.model()};
    }
    TessaformRegressor r(cfg);
    r.fit(d.X, d.y);
    return {r.options(), r.model()};
}

// A small file with every kind of record: two partitioners per round,
// cooperation weights and the interaction column.
std::string tiny_file(const Data& d) {
    TessaformConfig cfg = tiny_config();
    cfg.orma_inner_rounds = 2;
    cfg.use_coop_weights = true;
    cfg.use_t_feature = true;
    const Fitted f = fit(d, cfg, false);
    return write_model_file(f.options, *f.model, kMetadata);
}

void expect_same_options(const BoostOptions& a, const BoostOptions& b) {
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.n_rounds, b.n_rounds);
    EXPECT_EQ(a.learning_rate, b.learning_rate);
    EXPECT_EQ(a.y_weight, b.y_weight);
    EXPECT_EQ(a.orma_min_samples_leaf, b.orma_min_samples_leaf);
    EXPECT_EQ(a.orma_n_partitions, b.orma_n_partitions);
    EXPECT_EQ(a.base_learner, b.base_learner);
    EXPECT_EQ(a.alpha, b.alpha);
    EXPECT_EQ(a.min_samples_partition, b.min_samples_partition);
    EXPECT_EQ(a.partition_inner_rounds, b.partition_inner_rounds);
    EXPECT_EQ(a.orma_inner_rounds, b.orma_inner_rounds);
    EXPECT_EQ(a.refit_interval, b.refit_interval);
    EXPECT_EQ(a.orma_model, b.orma_model);
    EXPECT_EQ(a.use_coop_weights, b.use_coop_weights);
    EXPECT_EQ(a.use_t_feature, b.use_t_feature);
}

void expect_same_model(const FittedModel& a, const FittedModel& b) {
    EXPECT_EQ(a.objective, b.objective);
    EXPECT_EQ(a.n_features, b.n_features);
    EXPECT_EQ(a.learning_rate, b.learning_rate);
    EXPECT_EQ(a.base_scores, b.base_scores);
    EXPECT_EQ(a.whitening.center, b.whitening.center);
    EXPECT_EQ(a.whitening.scale, b.whitening.scale);
    ASSERT_EQ(a.stages.size(), b.stages.size());
    for (std::size_t k = 0; k < a.stages.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& sa = a.stages[k];
        const auto& sb = b.stages[k];
        EXPECT_EQ(sa.radices, sb.radices);
        ASSERT_EQ(sa.trees.size(), sb.trees.size());
        for (std::size_t t = 0; t < sa.trees.size(); ++t) test_support::expect_same_tree(sa.trees[t], sb.trees[t]);
        EXPECT_EQ(sa.design.coop_weights, sb.design.coop_weights);
        EXPECT_EQ(sa.design.interaction, sb.design.interaction);
        EXPECT_EQ(sa.design.t_mean, sb.design.t_mean);
        EXPECT_EQ(sa.design.t_std, sb.design.t_std);
        ASSERT_EQ(sa.partitions.size(), sb.partitions.size());
        for (std::size_t p = 0; p < sa.partitions.size(); ++p) {
            const auto& pa = sa.partitions[p];
            const auto& pb = sb.partitions[p];
            EXPECT_EQ(pa.id, pb.id);
            EXPECT_EQ(pa.n_samples, pb.n_samples);
            EXPECT_EQ(pa.fit.fallback, pb.fit.fallback);
            EXPECT_EQ(pa.fit.intercept, pb.fit.intercept);
            EXPECT_EQ(pa.fit.coef, pb.fit.coef);
        }
    }
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

// Makes the header's body length and the trailing checksum agree with the
// bytes again, so that a change to the body reaches the section parser.
std::string resealed(std::string bytes) {
    const std::uint64_t body = bytes.size() - kHeaderSize - 4;
    std::memcpy(&bytes[kBodyLengthAt], &body, 8);
    put_u32(bytes, bytes.size() - 4, tessaform::crc32(std::string_view(bytes).substr(0, bytes.size() - 4)));
    return bytes;
}

// The sections of a file's body: a four-byte tag, a u64 payload length and
// the payload each.
struct Section {
    std::string tag;
    std::string payload;
};

std::vector<Section> sections_of(const std::string& bytes) {
    std::vector<Section> sections;
    std::size_t at = kHeaderSize;
    while (at < bytes.size() - 4) {
        std::uint64_t length = 0;
        std::memcpy(&length, &bytes[at + 4], 8);
        sections.push_back({bytes.substr(at, 4), bytes.substr(at + 12, static_cast<std::size_t>(length))});
        at += 12 + static_cast<std::size_t>(length);
    }
    return sections;
}

// The file with the header of `original` and these sections, resealed.
std::string file_of(const std::string& original, const std::vector<Section>& sections) {
    std::string bytes = original.substr(0, kHeaderSize);
    for (const Section& s : sections) {
        const std::uint64_t length = s.payload.size();
        bytes += s.tag;
        bytes.append(reinterpret_cast<const char*>(&length), 8);
        bytes += s.payload;
    }
    return resealed(bytes + std::string(4, '\0'));
}

// Reads the bytes and reports how it went: "" when they were read as a
// model, the message of std::invalid_argument, or a failure for anything
// else thrown.
std::string read_error(std::string_view bytes) {
    ModelFile file;
    try {
        file = read_model_file(bytes);
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not std::invalid_argument: " << typeid(e).name() << ": " << e.what();
        return "other exception";
    }
    // Whatever is accepted is a model that can be used.
    const Eigen::MatrixXd rows = test_support::normal_matrix(3, file.model->n_features, 5);
    EXPECT_NO_THROW(file.model->predict_raw(rows));
    EXPECT_NO_THROW(file.model->apply(rows));
    return "";
}

}  // namespace

TEST(ModelFormat, Crc32MatchesTheStandardCheckValues) {
    // Check values of CRC-32 (zlib, PNG, gzip).
    EXPECT_EQ(tessaform::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(tessaform::crc32(""), 0x00000000u);
    EXPECT_EQ(tessaform::crc32("a"), 0xE8B7BE43u);
    EXPECT_EQ(tessaform::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    std::string all_bytes(256, '\0');
    for (int b = 0; b < 256; ++b) all_bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
    EXPECT_EQ(tessaform::crc32(all_bytes), 0x29058C73u);
}

TEST(ModelFormat, RoundTripPredictsBitForBit) {
    const Data d;
    const struct {
        const char* name;
        bool classifier;
        void (*set)(TessaformConfig&);
    } cases[] = {
        {"regressor, cooperation weights and interaction",
         false,
         [](TessaformConfig& c) {
             c.use_coop_weights = true;
             c.use_t_feature = true;
             c.base_learner = "lasso";
             c.alpha = 0.05;
             c.orma_model = "tira";
             c.refit_interval = 1;
         }},
        {"regressor, two partitioners per round and interaction",
         false,
         [](TessaformConfig& c) {
             c.orma_inner_rounds = 2;
             c.use_t_feature = true;
             c.base_learner = "ols";
             c.partition_inner_rounds = 2;
             c.orma_model = "fast_orma";
         }},
        {"classifier, cooperation weights and interaction",
         true,
         [](TessaformConfig& c) {
             c.use_coop_weights = true;
             c.use_t_feature = true;
             c.alpha = 3.0;
             c.orma_model = "pyramid_tira";
         }},
        {"classifier, two partitioners per round and cooperation weights",
         true,
         [](TessaformConfig& c) {
             c.orma_inner_rounds = 2;
             c.use_coop_weights = true;
             c.y_weight = 0.8;
             c.orma_model = "fast_tira";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessaformConfig cfg = tiny_config();
        c.set(cfg);
        const Fitted f = fit(d, cfg, c.classifier);
        // The model has something to lose: split trees, and the design or
        // the second partitioner the case is about.
        ASSERT_EQ(f.model->stages.size(), 2u);
        const auto& stage = f.model->stages[0];
        ASSERT_GT(stage.radices[0], 1);
        ASSERT_EQ(stage.trees.size(), static_cast<std::size_t>(cfg.orma_inner_rounds));
        ASSERT_EQ(stage.design.interaction, cfg.use_t_feature);
        ASSERT_EQ(stage.design.coop_weights.empty(), !cfg.use_coop_weights);

        const std::string bytes = write_model_file(f.options, *f.model, kMetadata);
        const ModelFile back = read_model_file(bytes);
        expect_same_options(back.options, f.options);
        EXPECT_EQ(back.metadata, kMetadata);
        expect_same_model(*back.model, *f.model);
        for (const Eigen::MatrixXd* rows : {&d.new_rows, &d.X}) {
            EXPECT_TRUE(same_bits(back.model->predict_raw(*rows), f.model->predict_raw(*rows)));
            EXPECT_EQ(back.model->apply(*rows), f.model->apply(*rows));
            if (c.classifier) {
                EXPECT_TRUE(same_bits(back.model->predict_proba(*rows), f.model->predict_proba(*rows)));
            }
        }
        // Writing the model read back gives the very same bytes.
        EXPECT_EQ(write_model_file(back.options, *back.model, back.metadata), bytes);
    }
}

TEST(ModelFormat, ModelWithoutRoundsRoundTrips) {
    // No stages and no whitening: the model is its base score.
    const Data d;
    for (const bool classifier : {false, true}) {
        SCOPED_TRACE(classifier);
        const Fitted f = fit(d, test_support::small_config(0), classifier);
        ASSERT_TRUE(f.model->stages.empty());
        const std::string bytes = write_model_file(f.options, *f.model, "");
        const ModelFile back = read_model_file(bytes);
        expect_same_options(back.options, f.options);
        EXPECT_EQ(back.metadata, "");
        expect_same_model(*back.model, *f.model);
        EXPECT_TRUE(same_bits(back.model->predict_raw(d.new_rows), f.model->predict_raw(d.new_rows)));
        EXPECT_EQ(write_model_file(back.options, *back.model, back.metadata), bytes);
    }
}

TEST(ModelFormat, EveryTruncationIsRefused) {
    const Data d;
    const std::string bytes = tiny_file(d);
    ASSERT_EQ(resealed(bytes), bytes);  // resealing an intact file changes nothing
    std::vector<std::size_t> accepted;
    // Every prefix of the file as it is.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        if (read_error(std::string_view(bytes).substr(0, n)).empty()) accepted.push_back(n);
    }
    EXPECT_TRUE(accepted.empty()) << "accepted a prefix of " << accepted.front() << " bytes";

    // Every prefix of the options and of the model section, with the
    // section's length, the header and the checksum made to agree, so that
    // each field of the section runs out in turn. The reader must say that
    // the section ends early, not stumble on bytes it read past its end.
    const std::vector<Section> sections = sections_of(bytes);
    ASSERT_EQ(sections.size(), 3u);
    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(sections[s].tag);
        std::vector<std::string> misreported;
        for (std::size_t n = 0; n < sections[s].payload.size(); ++n) {
            std::vector<Section> cut = sections;
            cut[s].payload.resize(n);
            const std::string message = read_error(file_of(bytes, cut));
            if (!contains(message, " ends inside ") && !contains(message, " remain")) {
                misreported.push_back(std::to_string(n) + " bytes: \"" + message + "\"");
            }
        }
        EXPECT_TRUE(misreported.empty()) << "a payload of " << misreported.front();
    }
}

TEST(ModelFormat, EverySingleBitFlipIsRefused) {
    const Data d;
    const std::string bytes = tiny_file(d);
    std::vector<std::size_t> accepted;
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        std::string flipped = bytes;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        if (read_error(flipped).empty()) accepted.push_back(bit);
    }
    EXPECT_TRUE(accepted.empty()) << "accepted a flip of bit " << accepted.front();
}

TEST(ModelFormat, ResealedCorruptionIsRefusedOrReadsAsAUsableModel) {
    // With the checksum recomputed, a flipped bit of the body reaches the
    // parser: it must refuse the file or read a model that predicts without
    // crashing (a flipped coefficient is still a model).
    const Data d;
    const std::string bytes = tiny_file(d);
    std::size_t refused = 0;
    std::size_t read = 0;
    for (std::size_t bit = 8 * kHeaderSize; bit < 8 * (bytes.size() - 4); ++bit) {
        std::string flipped = bytes;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        (read_error(resealed(std::move(flipped))).empty() ? read : refused) += 1;
    }
    // Both outcomes occur: the flips really reached the parser.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(read, 0u);
}

TEST(ModelFormat, NewerFormatVersionNamesBothVersions) {
    const Data d;
    std::string bytes = tiny_file(d);
    put_u32(bytes, kVersionAt, tessaform::kModelFormatVersion + 1);
    const std::string message = read_error(resealed(bytes));
    EXPECT_TRUE(contains(message, "format version " + std::to_string(tessaform::kModelFormatVersion + 1))) << message;
    EXPECT_TRUE(contains(message, "up to " + std::to_string(tessaform::kModelFormatVersion))) << message;

    put_u32(bytes, kVersionAt, 0);  // versions count from 1
    const std::string zero = read_error(resealed(bytes));
    EXPECT_TRUE(contains(zero, "version 0")) << zero;
}

TEST(ModelFormat, ForeignBytesAreNotAModel) {
    const Data d;
    std::string wrong_magic = tiny_file(d);
    wrong_magic[1] = 'X';
    const std::string inputs[] = {
        wrong_magic,
        "",
        "PK\x03\x04 a zip archive, not a model",
        std::string("\x89TFM\r\n\x1a", 7),  // the signature cut short
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.size());
        const std::string message = read_error(input);
        EXPECT_TRUE(contains(message, "not a Tessaform model")) << message;
    }
}
