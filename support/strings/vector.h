// A vector of trivially copyable elements (bytes, in practice) that never
// throws: growth takes the caller's status, reports a failed allocation
// there as -52000 and leaves the vector as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "status/status.h"
#include "strings/err/Allocator.h"

namespace zukpl {

template <typename T, typename Alloc = err::Allocator>
class Vector {
  static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");

 public:
  // The capacity a first allocation gets at least.
  static constexpr std::size_t kMinimumCapacity = 8;

  Vector() noexcept = default;
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
  Vector(Vector&& other) noexcept
      : data_(other.data_), capacity_(other.capacity_), count_(other.count_) {
    other.data_ = nullptr;
    other.capacity_ = other.count_ = 0;
  }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      capacity_ = other.capacity_;
      count_ = other.count_;
      other.data_ = nullptr;
      other.capacity_ = other.count_ = 0;
    }
    return *this;
  }
  ~Vector() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + count_; }

  // Inserts n copies of value before position (clamped to the end). Growth
  // takes the largest of the needed size, kMinimumCapacity and 1.5 times
  // the old capacity.
  bool insert(std::size_t position, std::size_t n, const T& value, zuerr::Status* status) {
    if (n == 0) return true;
    if (position > count_) position = count_;
    const T copy = value;  // value may be one of the elements that move
    // No object can be larger than PTRDIFF_MAX bytes.
    if (n > PTRDIFF_MAX / sizeof(T) || count_ > PTRDIFF_MAX / sizeof(T) - n) {
      Alloc::reportFailure(status);
      return false;
    }
    const std::size_t needed = count_ + n;
    if (needed <= capacity_) {
      std::memmove(data_ + position + n, data_ + position, (count_ - position) * sizeof(T));
      fill(data_ + position, n, copy);
      count_ = needed;
      return true;
    }
    std::size_t capacity = needed;
    if (capacity < kMinimumCapacity) capacity = kMinimumCapacity;
    if (capacity < capacity_ + capacity_ / 2) capacity = capacity_ + capacity_ / 2;
    std::size_t bytes = capacity > SIZE_MAX / sizeof(T) ? 0 : capacity * sizeof(T);
    T* buffer = static_cast<T*>(Alloc::allocate(bytes, status));
    if (!buffer) return false;
    if (position) std::memcpy(buffer, data_, position * sizeof(T));
    fill(buffer + position, n, copy);
    if (count_ > position)
      std::memcpy(buffer + position + n, data_ + position, (count_ - position) * sizeof(T));
    Alloc::deallocate(data_);
    data_ = buffer;
    capacity_ = capacity;
    count_ = needed;
    return true;
  }

  // Keeps the buffer.
  void clear() { count_ = 0; }

  void release() {
    Alloc::deallocate(data_);
    data_ = nullptr;
    capacity_ = count_ = 0;
  }

 private:
  static void fill(T* to, std::size_t n, const T& value) {
    for (std::size_t i = 0; i < n; ++i) to[i] = value;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zukpl
