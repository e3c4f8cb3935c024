/*
 * Tests BodyBuffer, a growable byte store with reserve, append, bytes, size and capacity. Chunks
 * of varied sizes are appended after different reservations and read back against a deterministic
 * pattern, which checks order and content across growth. Further cases check three things. A
 * reservation of the announced total is never outgrown. A failed reservation keeps the existing
 * bytes. Moves hand over the contents and leave the source empty.
 */
#include "downloads/body_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bv::downloads {
namespace {

// Byte i is i*7+seed cut to 8 bits, so chunks with different seeds differ. For example, pattern(3,
// 9) gives 9, 16, 23.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

TEST(BodyBufferTest, StartsEmpty) {
  BodyBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.bytes().size(), 0u);
  EXPECT_TRUE(buffer.append({}));
  EXPECT_TRUE(buffer.empty());
}

// Chunks that cross the reserved size and several growths come back whole
// and in order, announced or not.
TEST(BodyBufferTest, KeepsEveryChunkInOrderAcrossGrowth) {
  // The chunks add up to 4211467 bytes, more than even the 3 MiB reservation, so every run has to
  // grow past its reservation at least once.
  const std::size_t sizes[] = {1, 16384, std::size_t{3} << 19, 777, std::size_t{5} << 19, 1};
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 20}) {
    BodyBuffer buffer;
    ASSERT_TRUE(buffer.reserve(reserved));
    std::uint8_t seed = 1;
    // An empty append was accepted in StartsEmpty; here every non-empty append must also report
    // success.
    for (const std::size_t n : sizes) ASSERT_TRUE(buffer.append(pattern(n, seed++)));
    std::size_t offset = 0;
    seed = 1;
    for (const std::size_t n : sizes) {
      const auto chunk = pattern(n, seed++);
      ASSERT_LE(offset + n, buffer.size());
      EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), buffer.bytes().begin() + offset)) << reserved << " " << n;
      offset += n;
    }
    EXPECT_EQ(buffer.size(), offset);
    EXPECT_GE(buffer.capacity(), buffer.size());
  }
}

TEST(BodyBufferTest, AReservationIsNotExceededByWhatItAnnounced) {
  BodyBuffer buffer;
  const std::size_t announced = (std::size_t{9} << 20) + 3;
  ASSERT_TRUE(buffer.reserve(announced));
  const std::size_t capacity = buffer.capacity();
  const auto chunk = pattern(16384, 3);
  for (std::size_t filled = 0; filled < announced;) {
    // 9 MiB is 576 full chunks of 16384 bytes, so the last append carries only the remaining 3
    // bytes and exactly the announced total goes in.
    const std::size_t n = std::min(chunk.size(), announced - filled);
    ASSERT_TRUE(buffer.append(std::span(chunk.data(), n)));
    filled += n;
  }
  EXPECT_EQ(buffer.size(), announced);
  EXPECT_EQ(buffer.capacity(), capacity);  // never grown, so never moved
}

TEST(BodyBufferTest, AnImpossibleReservationFailsAndLeavesTheBytes) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.append(pattern(10, 5)));
  // An all-ones size cannot be allocated. reserve reports false instead of throwing, and byte 9
  // must still be 9*7+5 = 68.
  EXPECT_FALSE(buffer.reserve(~std::size_t{0}));
  EXPECT_EQ(buffer.size(), 10u);
  EXPECT_EQ(buffer.bytes()[9], static_cast<std::uint8_t>(9 * 7 + 5));
}

TEST(BodyBufferTest, MovesHandOverTheBytes) {
  BodyBuffer a;
  ASSERT_TRUE(a.append(pattern(3, 9)));
  BodyBuffer b = std::move(a);
  // The moved-from buffer is read on purpose: it must be empty, not merely valid.
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 3u);
  BodyBuffer c;
  ASSERT_TRUE(c.append(pattern(5, 1)));
  // Move assignment drops c's own five bytes and takes b's three; byte 2 is 2*7+9 = 23.
  c = std::move(b);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c.bytes()[2], static_cast<std::uint8_t>(2 * 7 + 9));
}

}  // namespace
}  // namespace bv::downloads
