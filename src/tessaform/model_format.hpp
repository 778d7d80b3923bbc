// Model files: a fitted model, the options it was fitted with and the
// caller's metadata as bytes, and back. The layout is documented in
// docs/model_format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessaform/fitted_model.hpp"
#include "tessaform/options.hpp"

namespace tessaform {

// The format version this build writes, and the newest it reads.
constexpr std::uint32_t kModelFormatVersion = 6;

struct ModelFile {
    BoostOptions options;
    std::shared_ptr<const FittedModel> model;
    std::string metadata;  // opaque to the engine (the package stores JSON there)
};

std::string write_model_file(const BoostOptions& options, const FittedModel& model, std::string_view metadata);

// Checks everything before it allocates: every count is bounded by what the
// remaining bytes can hold, so a truncated, corrupted, foreign or hostile
// input gives std::invalid_argument naming what is wrong, never a crash, a
// hang or a huge allocation.
ModelFile read_model_file(std::string_view bytes);

// CRC-32 (the polynomial of zlib, PNG and gzip) of the bytes.
std::uint32_t crc32(std::string_view bytes);

}  // namespace tessaform
