// The fuzz body shared by the generative models' readers, each ending with
// the model's validation. Each input is read as a stored binary file, as a
// section-table body framed here under a correct checksum (so that mutations
// reach the section readers behind it), and as a JSON document. A model that
// reads must encode and read back to the same binary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "diffusion/io.h"
#include "error/error.h"
#include "model/container.h"

namespace velmarind::fuzz {

template <class Model>
void round_trip(const Model& m) {
  const model::Bytes binary = m.encode(diffusion::DiffusionFormat::Binary);
  const model::Bytes json = m.encode(diffusion::DiffusionFormat::Json);
  if (Model::decode(binary, diffusion::DiffusionFormat::Binary).encode(diffusion::DiffusionFormat::Binary) !=
          binary ||
      Model::decode(json, diffusion::DiffusionFormat::Json).encode(diffusion::DiffusionFormat::Binary) != binary) {
    __builtin_trap();
  }
}

template <class Model>
void read(model::ByteView bytes, diffusion::DiffusionFormat format) {
  std::optional<Model> m;
  try {
    m.emplace(Model::decode(bytes, format));
  } catch (const VelmarindError& e) {
    const ErrorKind expected =
        format == diffusion::DiffusionFormat::Binary ? ErrorKind::ModelFormat : ErrorKind::Json;
    if (e.kind() != expected) __builtin_trap();
    return;
  }
  round_trip(*m);
}

// Reads `data` in the three ways above; `magic` heads the framed body.
template <class Model>
void read_all(const std::uint8_t* data, std::size_t size, std::uint32_t magic) {
  read<Model>({data, size}, diffusion::DiffusionFormat::Binary);
  model::Bytes frame;
  model::le::put<std::uint32_t>(frame, magic);
  frame.push_back(1);
  frame.insert(frame.end(), data, data + size);
  model::le::put<std::uint64_t>(frame, model::container::xxh64(frame));
  read<Model>(frame, diffusion::DiffusionFormat::Binary);
  read<Model>({data, size}, diffusion::DiffusionFormat::Json);
}

}  // namespace velmarind::fuzz
