#pragma once
// The block of memory a downloaded body is collected in.
#include <cstddef>
#include <cstdint>
#include <span>

namespace bv::downloads {

// A growing block of bytes for a large response body. Its memory is mapped
// directly and asks for huge pages: filling 100 MiB then costs some fifty
// page faults instead of 25,600, which on virtual machines takes longer than
// receiving the bytes. It grows by remapping, so the bytes it holds are
// never copied again.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer();
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Makes room for `total` bytes in all; false when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t total);
  // Appends the bytes; false (and nothing appended) when there is no memory.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace bv::downloads
