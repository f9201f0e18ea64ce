// Editing stored container files in tests: a file's sections as (name,
// flags, data) entries, and entries framed again under a valid checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/container.h"
#include "model/sections.h"

namespace velmarind::model::testing {

struct Entry {
  std::string name;
  std::uint8_t flags;
  Bytes data;
};

// The sections of a sealed or raw frame, which must be well formed.
inline std::vector<Entry> entries_of(const Bytes& file) {
  const container::Unpacked frame = container::unpack(file);
  const ByteView b = frame.bytes();
  std::size_t p = 5;
  const std::uint32_t n = le::get<std::uint32_t>(b.data() + p);
  p += 4;
  std::vector<Entry> out(n);
  std::vector<std::uint64_t> lengths(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t len = b[p++];
    out[i].name.assign(reinterpret_cast<const char*>(b.data() + p), len);
    p += len;
    out[i].flags = b[p++];
    lengths[i] = le::get<std::uint64_t>(b.data() + p);
    p += 8;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    out[i].data.assign(b.begin() + static_cast<std::ptrdiff_t>(p),
                       b.begin() + static_cast<std::ptrdiff_t>(p + lengths[i]));
    p += lengths[i];
  }
  return out;
}

// A raw frame of `entries` under `format`.
inline Bytes frame(const std::vector<Entry>& entries, const ContainerFormat& format) {
  sections::Writer w;
  for (const Entry& e : entries) w.entry(e.name, e.flags == 1, e.data);
  Bytes out;
  format.frame_into(std::move(w), out);
  return out;
}

// `entries` with the data of section `name` replaced.
inline std::vector<Entry> replaced(std::vector<Entry> entries, const std::string& name, Bytes data) {
  for (Entry& e : entries) {
    if (e.name == name) e.data = data;
  }
  return entries;
}

inline Bytes u64_bytes(std::uint64_t v) {
  Bytes b;
  le::put(b, v);
  return b;
}

}  // namespace velmarind::model::testing
