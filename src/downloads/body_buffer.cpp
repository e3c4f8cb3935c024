/*
 * Collects a body in one anonymous mapping: reserve maps or remaps a block rounded up to whole 2
 * MiB granules and advises huge pages, and append grows the block first, then copies the bytes
 * after those already held. Moves leave the source empty, so only one object ever unmaps a given
 * block.
 */
#include "downloads/body_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace bv::downloads {
namespace {

// The size of a huge page: mappings grow in whole ones.
constexpr std::size_t kGranule = std::size_t{2} << 20;

// Rounds up to whole granules: 3 MiB gives 4 MiB, and 0 gives 0.
std::size_t round_up(std::size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

}  // namespace

BodyBuffer::~BodyBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool BodyBuffer::reserve(std::size_t total) {
  if (total <= capacity_) return true;
  // Keeps the addition in round_up from overflowing.
  if (total > std::numeric_limits<std::size_t>::max() - kGranule) return false;
  const std::size_t capacity = round_up(total);
  // When mremap fails, the old mapping stays as it was, so data_ and capacity_ remain valid.
  void* block = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                      : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  // Only advice: without huge pages the buffer works all the same.
  (void)::madvise(block, capacity, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(block);
  capacity_ = capacity;
  return true;
}

bool BodyBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  // Cannot underflow, because size_ never exceeds capacity_.
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > std::numeric_limits<std::size_t>::max() - size_) return false;
    // Without an announced length the block doubles, as a vector would.
    const std::size_t wanted = std::max(size_ + bytes.size(), capacity_ > std::numeric_limits<std::size_t>::max() / 2
                                                                   ? capacity_
                                                                   : capacity_ * 2);
    // Falls back to the exact size when the doubled block cannot be mapped; if both fail, nothing
    // is appended.
    if (!reserve(wanted) && !reserve(size_ + bytes.size())) return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace bv::downloads
