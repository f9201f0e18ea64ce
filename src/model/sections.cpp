/*
 * Encodes and decodes the section table. Writer collects named entries and emits a count, then the
 * whole directory, then the blobs in the same order. Sections::parse first walks the directory
 * alone, checking sizes and UTF-8 names against the body. A second pass then pairs each directory
 * entry with its blob and records known names as views into the borrowed body. The accessors look
 * a name up and check the blob's length or encoding before decoding it.
 */
#include "model/sections.h"

#include "error/invariant.h"

namespace velmarind::model {

namespace {

// Concatenation without operator+ on literals (which trips a false
// -Wrestrict of g++ 12).
std::string cat(std::initializer_list<std::string_view> parts) {
  // Summing the part lengths first lets the result be allocated once.
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

VelmarindError truncated() { return model_format("truncated data"); }

VelmarindError missing(std::string_view name) { return model_format(cat({"missing section `", name, "`"})); }

}  // namespace

std::optional<std::string> utf8_fault(ByteView bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // C0, C1 and F5 to FF, like a stray continuation byte 80 to BF, keep width 0 and fail as one
    // byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after
      // ED, and code points above U+10FFFF after F4.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    std::size_t bad_len = 0;  // 0: incomplete at the end
    bool bad = width == 0;
    if (bad) bad_len = 1;
    // Only the second byte uses the narrowed range. Running out of bytes before any bad byte
    // reports incomplete. A bad byte at offset k reports k bytes; e.g. E2 82 28 gives 2 and E2 28
    // gives 1.
    for (std::size_t k = 1; !bad && k < width; ++k) {
      if (i + k >= n) {
        bad = true;
        bad_len = 0;
        break;
      }
      const std::uint8_t b = bytes[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        bad = true;
        bad_len = k;
      }
    }
    if (bad) {
      if (bad_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return cat({"invalid utf-8 sequence of ", std::to_string(bad_len), " bytes from index ", std::to_string(i)});
    }
    i += width;
  }
  return std::nullopt;
}

namespace sections {

VelmarindError unknown_value(std::string_view what, std::string_view value) {
  return model_format(cat({"unknown `", what, "` value `", value, "`"}));
}

VelmarindError format_error(std::string message) { return model_format(std::move(message)); }

void Writer::entry(std::string_view name, bool required, Bytes data) {
  // The name length is stored in a single byte.
  VELMARIND_CHECK(name.size() <= 255, "section names are at most 255 bytes long");
  entries_.push_back(Entry{name, static_cast<std::uint8_t>(required ? 1 : 0), std::move(data)});
}

void Writer::entry_u64(std::string_view name, bool required, std::uint64_t value) {
  Bytes data;
  data.reserve(8);
  le::put<std::uint64_t>(data, value);
  entry(name, required, std::move(data));
}

void Writer::entry_f64(std::string_view name, bool required, double value) {
  Bytes data;
  data.reserve(8);
  le::put<double>(data, value);
  entry(name, required, std::move(data));
}

void Writer::entry_text(std::string_view name, bool required, std::string_view text) {
  entry(name, required, Bytes(text.begin(), text.end()));
}

std::size_t Writer::body_size() const noexcept {
  std::size_t n = 4;
  // After the 4-byte count, each entry takes 10 directory bytes (name length, flags, u64 data
  // length) plus its name and data; e.g. name "ab" with 8 data bytes adds 20.
  for (const Entry& e : entries_) n += 10 + e.name.size() + e.data.size();
  return n;
}

// Rvalue-qualified, so it is called on a moved writer and the writer is spent afterwards.
void Writer::finish(Bytes& out) && {
  VELMARIND_CHECK(entries_.size() <= UINT32_MAX, "a section table holds at most 2^32 - 1 sections");
  out.reserve(out.size() + body_size());
  le::put<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
  for (const Entry& e : entries_) {
    out.push_back(static_cast<std::uint8_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(e.flags);
    le::put<std::uint64_t>(out, static_cast<std::uint64_t>(e.data.size()));
  }
  for (const Entry& e : entries_) out.insert(out.end(), e.data.begin(), e.data.end());
  // Swapping with an empty vector frees the capacity, not only the elements.
  std::vector<Entry>().swap(entries_);
}

}  // namespace sections

Sections Sections::parse(ByteView body, const KnownName& known) {
  const std::size_t len = body.size();
  if (len < 4) throw truncated();
  const std::uint32_t count = le::get<std::uint32_t>(body.data());
  const std::size_t dir_start = 4;

  // Directory pass: every entry present and its name UTF-8, before any data
  // length is compared with the body.
  std::size_t pos = dir_start;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Every check is written as len - pos against a length, so no sum can overflow.
    if (pos >= len) throw truncated();
    const std::size_t name_len = body[pos++];
    if (len - pos < name_len) throw truncated();
    if (!is_utf8(body.subspan(pos, name_len))) throw model_format("section name is not UTF-8");
    pos += name_len;
    // The 9 bytes are the flags byte and the u64 data length.
    if (len - pos < 9) throw truncated();
    pos += 9;
  }
  const std::size_t dir_end = pos;

  // Every entry took at least 10 bytes of the body, so `count` is bounded by
  // the input here.
  Sections out;
  // Each entry took at least 10 body bytes, so this reserve is at most (len - 4) / 10 entries.
  out.map_.reserve(count);
  std::size_t dir = dir_start;
  std::size_t data = dir_end;
  // The directory is reread here without bounds checks, relying on the first pass; only the data
  // lengths remain to check.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t name_len = body[dir++];
    const std::string_view name(reinterpret_cast<const char*>(body.data() + dir), name_len);
    dir += name_len;
    const std::uint8_t flags = body[dir++];
    const std::uint64_t data_len = le::get<std::uint64_t>(body.data() + dir);
    dir += 8;
    // data never exceeds len, so len - data cannot wrap, and a u64 length beyond the body fails
    // before the cast to size_t.
    if (data_len > len - data) throw truncated();
    const ByteView blob = body.subspan(data, static_cast<std::size_t>(data_len));
    data += static_cast<std::size_t>(data_len);
    // Skipped sections still advance the data position. Repeated names are refused only among
    // known ones.
    if (known(name)) {
      if (!out.map_.emplace(name, blob).second) {
        throw model_format(cat({"section `", name, "` appears twice"}));
      }
    } else if ((flags & 1) != 0) {
      throw model_format(cat({"the data needs section `", name, "`, which this version cannot read"}));
    }
  }
  out.rest_ = body.subspan(data);
  return out;
}

bool Sections::has(std::string_view name) const { return map_.find(name) != map_.end(); }

ByteView Sections::bytes(std::string_view name) const {
  const auto it = map_.find(name);
  if (it == map_.end()) throw missing(name);
  return it->second;
}

VelmarindError Sections::not_whole(std::string_view name) {
  return model_format(cat({"section `", name, "` is not a whole number of values"}));
}

VelmarindError Sections::wrong_length(std::string_view name) {
  return model_format(cat({"section `", name, "` has the wrong length"}));
}

ByteView Sections::bytes_exact(std::string_view name, std::optional<std::size_t> expected) const {
  const ByteView data = bytes(name);
  // An empty expected size always fails, whatever the blob's length.
  if (!expected || *expected != data.size()) throw wrong_length(name);
  return data;
}

std::string_view Sections::str(std::string_view name) const {
  const ByteView data = bytes(name);
  if (!is_utf8(data)) throw model_format(cat({"section `", name, "` is not UTF-8"}));
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::uint64_t Sections::u64(std::string_view name) const {
  const ByteView data = bytes(name);
  if (data.size() != 8) throw model_format(cat({"section `", name, "` is not one value"}));
  return le::get<std::uint64_t>(data.data());
}

std::size_t Sections::usize(std::string_view name) const {
  static_assert(sizeof(std::size_t) == 8, "counts are 64-bit");
  return static_cast<std::size_t>(u64(name));
}

// Reinterprets the 8 stored bits as a double.
double Sections::f64(std::string_view name) const { return std::bit_cast<double>(u64(name)); }

}  // namespace velmarind::model
