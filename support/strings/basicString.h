// A string that never throws: every operation that may allocate takes the
// caller's status, reports a failed allocation there as -52000 and leaves
// the string as it was. Results are true on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "status/status.h"
#include "strings/err/Allocator.h"

namespace zukpl {

template <typename CharT>
struct CharTraits {
  static std::size_t length(const CharT* text) {
    std::size_t n = 0;
    while (text[n] != CharT()) ++n;
    return n;
  }
  static void copy(CharT* to, const CharT* from, std::size_t n) {
    if (n) std::memmove(to, from, n * sizeof(CharT));
  }
};

template <typename CharT, typename Traits = CharTraits<CharT>, typename Alloc = err::Allocator>
class BasicString {
 public:
  // The capacity a first allocation gets at least.
  static constexpr std::size_t kMinimumCapacity = 127;

  BasicString() noexcept = default;
  BasicString(const CharT* text, zuerr::Status* status) { assign(text, status); }
  BasicString(const BasicString&) = delete;
  BasicString& operator=(const BasicString&) = delete;
  BasicString(BasicString&& other) noexcept
      : data_(other.data_), capacity_(other.capacity_), length_(other.length_) {
    other.data_ = nullptr;
    other.capacity_ = other.length_ = 0;
  }
  BasicString& operator=(BasicString&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      capacity_ = other.capacity_;
      length_ = other.length_;
      other.data_ = nullptr;
      other.capacity_ = other.length_ = 0;
    }
    return *this;
  }
  ~BasicString() { release(); }

  const CharT* c_str() const { return data_ ? data_ : emptyText(); }
  // Null while nothing was ever allocated.
  CharT* data() { return data_; }
  const CharT* data() const { return data_; }
  std::size_t length() const { return length_; }
  std::size_t size() const { return length_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  CharT& operator[](std::size_t i) { return data_[i]; }
  const CharT& operator[](std::size_t i) const { return data_[i]; }

  // Capacity at least n: the largest of n, kMinimumCapacity and 1.5 times
  // the old capacity.
  bool reserve(std::size_t n, zuerr::Status* status) {
    if (capacity_ >= n && capacity_ > 0) return true;
    std::size_t grown = capacity_ + capacity_ / 2;
    std::size_t capacity = n;
    if (capacity < kMinimumCapacity) capacity = kMinimumCapacity;
    if (capacity < grown) capacity = grown;
    CharT* buffer = allocateCharacters(capacity, status);
    if (!buffer) return false;
    Traits::copy(buffer, data_, length_);
    buffer[length_] = CharT();
    Alloc::deallocate(data_);
    data_ = buffer;
    capacity_ = capacity;
    return true;
  }

  // Does nothing when the status already holds an error.
  bool assign(const CharT* source, std::size_t n, zuerr::Status* status) {
    if (status && status->code < 0) return false;
    if (n == 0) {
      clear();
      return true;
    }
    if (data_ && n <= capacity_) {
      Traits::copy(data_, source, n);
      data_[n] = CharT();
      length_ = n;
      return true;
    }
    // A fresh buffer is filled before the old one goes, so a failure keeps
    // the old content and a source inside it stays readable.
    BasicString fresh;
    if (!fresh.reserve(n, status)) return false;
    Traits::copy(fresh.data_, source, n);
    fresh.data_[n] = CharT();
    fresh.length_ = n;
    *this = static_cast<BasicString&&>(fresh);
    return true;
  }

  bool assign(const CharT* text, zuerr::Status* status) {
    return assign(text, text ? Traits::length(text) : 0, status);
  }

  bool append(const CharT* text, zuerr::Status* status) {
    return text ? append(text, Traits::length(text), status) : true;
  }

  // The source may lie inside this string's own buffer.
  bool append(const CharT* source, std::size_t n, zuerr::Status* status) {
    if (n == 0) return true;
    if (n > maxLength() || length_ > maxLength() - n) {
      Alloc::reportFailure(status);
      return false;
    }
    std::size_t offset = 0;
    const bool inside = isInside(source, &offset);
    if (!reserve(length_ + n, status)) return false;
    if (inside) source = data_ + offset;
    Traits::copy(data_ + length_, source, n);
    length_ += n;
    data_[length_] = CharT();
    return true;
  }

  // Inserts [first, last) before position (clamped to the end).
  bool insert(std::size_t position, const CharT* first, const CharT* last, zuerr::Status* status) {
    std::size_t n = static_cast<std::size_t>(last - first);
    if (n == 0) return true;
    if (n > maxLength() || length_ > maxLength() - n) {
      Alloc::reportFailure(status);
      return false;
    }
    if (position > length_) position = length_;
    std::size_t offset = 0;
    if (isInside(first, &offset)) {
      // The tail moves under the range; work from a copy.
      BasicString copy;
      if (!copy.assign(first, n, nullptr)) {
        Alloc::reportFailure(status);
        return false;
      }
      return insert(position, copy.data_, copy.data_ + n, status);
    }
    if (!reserve(length_ + n, status)) return false;
    Traits::copy(data_ + position + n, data_ + position, length_ - position + 1);
    Traits::copy(data_ + position, first, n);
    length_ += n;
    return true;
  }

  // Removes [first, last), clamped to the end.
  void erase(std::size_t first, std::size_t last) {
    if (last > length_) last = length_;
    if (first >= last) return;
    Traits::copy(data_ + first, data_ + last, length_ - last + 1);
    length_ -= last - first;
  }

  // Keeps the buffer.
  void clear() {
    if (length_ == 0) return;
    data_[0] = CharT();
    length_ = 0;
  }

  void release() {
    Alloc::deallocate(data_);
    data_ = nullptr;
    capacity_ = length_ = 0;
  }

 private:
  static const CharT* emptyText() {
    static const CharT empty = CharT();
    return &empty;
  }

  // No object can be larger than PTRDIFF_MAX bytes.
  static constexpr std::size_t maxLength() { return PTRDIFF_MAX / sizeof(CharT) - 1; }

  // Room for capacity characters and the NUL; an overflowing size is
  // reported without allocating.
  static CharT* allocateCharacters(std::size_t capacity, zuerr::Status* status) {
    std::size_t bytes = capacity + 1 == 0 || capacity + 1 > SIZE_MAX / sizeof(CharT)
                            ? 0
                            : (capacity + 1) * sizeof(CharT);
    return static_cast<CharT*>(Alloc::allocate(bytes, status));
  }

  bool isInside(const CharT* p, std::size_t* offset) const {
    // Compared as integers: ordering pointers into different objects is undefined.
    auto at = reinterpret_cast<std::uintptr_t>(p);
    auto begin = reinterpret_cast<std::uintptr_t>(data_);
    if (!data_ || at < begin || at > begin + length_ * sizeof(CharT)) return false;
    *offset = (at - begin) / sizeof(CharT);
    return true;
  }

  CharT* data_ = nullptr;
  std::size_t capacity_ = 0;  // characters, not counting the NUL
  std::size_t length_ = 0;
};

using String = BasicString<char>;

}  // namespace zukpl
