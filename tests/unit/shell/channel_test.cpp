// The single-value channel between a plain thread and a waiting task.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "shell/channel.hpp"

namespace bv::shell {
namespace {

TEST(OneshotChannel, CarriesOneValueAcrossThreads) {
  // The sender is moved into the thread, and recv blocks until the value sent there arrives, so
  // the join after it cannot wait forever.
  auto [sender, receiver] = oneshot_channel<std::optional<std::string>>();
  std::thread t([s = std::move(sender)]() mutable { s.send(std::string("/tmp/a.pdf")); });
  const auto got = receiver.recv();
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<std::string>("/tmp/a.pdf"));
}

TEST(OneshotChannel, DroppedSenderClosesTheChannel) {
  auto [sender, receiver] = oneshot_channel<int>();
  { auto gone = std::move(sender); }
  // The moved-to sender was destroyed at the end of the block above, so recv returns the "channel
  // closed" error instead of blocking.
  const auto got = receiver.recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "channel closed");
}

TEST(OneshotChannel, SendingWithoutReceiverIsHarmless) {
  auto [sender, receiver] = oneshot_channel<int>();
  { auto gone = std::move(receiver); }
  // The receiver is already gone; the test passes if send simply returns.
  sender.send(1);
  SUCCEED();
}

}  // namespace
}  // namespace bv::shell
