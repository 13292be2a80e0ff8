// The one little-endian byte codec of the engine's files and messages.
//
// ByteReader is a cursor over a byte span. A read that would pass the end reads nothing, yields
// zero, leaves the cursor where it was and marks the reader failed; the mark stays, so a decoder
// reads a whole record and checks ok() once. Counts and offsets taken from the data are checked
// with Has()/Seek() before they size anything.
//
// ByteWriter appends to a growing buffer, or writes into a fixed span (where a write that does not
// fit writes nothing and marks the writer failed). Back-patches go through the Put*At forms.
//
// Header-only and free of any other engine header: every layer that lays out bytes uses it, the
// platform layer's raw form of encrypted files included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bueng {

// memcpy for ranges that may be empty: an empty vector or span may hold a null pointer, which
// memcpy must not be given even with a size of 0.
inline void CopyBytes(void* to, const void* from, size_t n) {
  if (n) std::memcpy(to, from, n);
}

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
  explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}
  explicit ByteReader(std::string_view bytes) : ByteReader(bytes.data(), bytes.size()) {}

  size_t size() const { return size_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // Marks the reader failed (a decoder found a value out of range).
  void Fail() { failed_ = true; }
  // Whether n more bytes can be read (no mark).
  bool Has(uint64_t n) const { return n <= remaining(); }

  // Moves the cursor to an absolute offset; one past the end is allowed.
  bool Seek(uint64_t offset) {
    if (offset > size_) return Fail(), false;
    pos_ = static_cast<size_t>(offset);
    return true;
  }
  bool Skip(uint64_t n) {
    if (!Has(n)) return Fail(), false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }

  // Copies n bytes out; on a short span the output is zero-filled and the reader marked failed.
  bool Bytes(void* out, size_t n) {
    if (!Has(n)) {
      if (n) std::memset(out, 0, n);
      return Fail(), false;
    }
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // The next n bytes in place (empty and failed when fewer remain).
  std::span<const uint8_t> Span(uint64_t n) {
    if (!Has(n)) return Fail(), std::span<const uint8_t>();
    std::span<const uint8_t> s(data_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  // A reader over the next n bytes; this reader moves past them.
  ByteReader Sub(uint64_t n) {
    std::span<const uint8_t> s = Span(n);
    ByteReader sub(s.data(), s.size());
    if (failed_) sub.failed_ = true;
    return sub;
  }
  // `units` UTF-16 code units, little-endian.
  std::u16string Utf16(uint64_t units) {
    if (units > remaining() / 2) return Fail(), std::u16string();
    std::u16string text(static_cast<size_t>(units), u'\0');
    for (char16_t& c : text) c = static_cast<char16_t>(Take(2));
    return text;
  }
  // UTF-16 units up to a zero unit (consumed, not returned); at most `maxUnits` before it.
  std::u16string Utf16z(size_t maxUnits) {
    std::u16string text;
    for (;;) {
      if (!Has(2)) return Fail(), std::u16string();
      const char16_t c = static_cast<char16_t>(Take(2));
      if (c == 0) return text;
      if (text.size() == maxUnits) return Fail(), std::u16string();
      text.push_back(c);
    }
  }

  // Fixed-offset reads that leave the cursor alone (fail and yield zero past the end).
  uint16_t U16At(uint64_t offset) { return static_cast<uint16_t>(TakeAt(offset, 2)); }
  uint32_t U32At(uint64_t offset) { return static_cast<uint32_t>(TakeAt(offset, 4)); }
  uint64_t U64At(uint64_t offset) { return TakeAt(offset, 8); }

 private:
  uint64_t Take(size_t n) {
    if (!Has(n)) return Fail(), 0;
    const uint64_t v = TakeAt(pos_, n);
    pos_ += n;
    return v;
  }
  uint64_t TakeAt(uint64_t offset, size_t n) {
    if (offset > size_ || n > size_ - offset) return Fail(), 0;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | data_[offset + i];
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

class ByteWriter {
 public:
  // Appends to a buffer of its own.
  ByteWriter() : grow_(&own_) {}
  // Appends to `out` (which keeps what it held).
  explicit ByteWriter(std::vector<uint8_t>& out) : grow_(&out) {}
  // Writes into a fixed span from its start.
  ByteWriter(void* fixed, size_t capacity)
      : fixed_(static_cast<uint8_t*>(fixed)), capacity_(fixed ? capacity : 0) {}
  // Writes into a fixed span whose first `filled` bytes already hold a record: the Put*At forms
  // patch them, further writes go after them.
  ByteWriter(void* fixed, size_t capacity, size_t filled) : ByteWriter(fixed, capacity) {
    if (filled > capacity_) {
      failed_ = true;
      filled = capacity_;
    }
    pos_ = filled;
  }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  bool ok() const { return !failed_; }
  // Bytes written so far (fixed span) or the buffer's size (growing).
  size_t size() const { return grow_ ? grow_->size() : pos_; }
  const uint8_t* data() const { return grow_ ? grow_->data() : fixed_; }
  std::span<const uint8_t> bytes() const { return {data(), size()}; }
  // The writer's own buffer (empty when it writes elsewhere).
  std::vector<uint8_t>& buffer() { return own_; }

  void U8(uint8_t v) { Put(v, 1); }
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Bytes(const void* p, size_t n) {
    uint8_t* at = Room(n);
    if (at && n) std::memcpy(at, p, n);
  }
  void Bytes(std::span<const uint8_t> s) { Bytes(s.data(), s.size()); }
  void Zeros(size_t n) {
    uint8_t* at = Room(n);
    if (at && n) std::memset(at, 0, n);
  }
  void Utf16(std::u16string_view text) {
    for (char16_t c : text) U16(static_cast<uint16_t>(c));
  }

  // Back-patches at an offset already written.
  void U16At(size_t offset, uint16_t v) { PutAt(offset, v, 2); }
  void U32At(size_t offset, uint32_t v) { PutAt(offset, v, 4); }
  void U64At(size_t offset, uint64_t v) { PutAt(offset, v, 8); }

 private:
  uint8_t* Room(size_t n) {
    if (grow_) {
      const size_t at = grow_->size();
      grow_->resize(at + n);
      return grow_->data() + at;
    }
    if (failed_ || n > capacity_ - pos_) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* at = fixed_ + pos_;
    pos_ += n;
    return at;
  }
  void Put(uint64_t v, size_t n) {
    uint8_t* at = Room(n);
    if (!at) return;
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void PutAt(size_t offset, uint64_t v, size_t n) {
    if (offset > size() || n > size() - offset) {
      failed_ = true;
      return;
    }
    uint8_t* at = (grow_ ? grow_->data() : fixed_) + offset;
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* grow_ = nullptr;
  uint8_t* fixed_ = nullptr;
  size_t capacity_ = 0;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace bueng
