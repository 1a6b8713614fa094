/*
 * Exercises the channel from the outside: unbounded_channel makes a sender and a receiver, senders
 * can be copied, and a sender can hand out a closer. The tests pin down that try_recv tells Empty
 * from Closed, that the channel closes only when the last sender copy is gone while queued values
 * still drain, that dropping the receiver refuses sends and destroys what was queued, and that
 * each sender's order holds across threads. Each end is dropped by moving it into a block-scoped
 * local, so the moved-from name still in scope no longer counts as a live end.
 */
#include "dnq_common/utils/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using dnq_common::utils::Receiver;
using dnq_common::utils::Sender;
using dnq_common::utils::TryRecvError;
using dnq_common::utils::unbounded_channel;

TEST(ChannelTest, DeliversInOrderAndTellsEmptyFromClosed) {
    auto [tx, rx] = unbounded_channel<std::string>();
    // Nothing has been sent yet but a sender lives, so try_recv reports Empty rather than Closed.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(tx.send("a").has_value());
    ASSERT_TRUE(tx.send("b").has_value());
    EXPECT_EQ(rx.try_recv().value(), "a");
    // recv hands back an optional rather than an expected; "a" was already taken by try_recv, so
    // "b" comes next.
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

    ASSERT_TRUE(tx.send("c").has_value());
    { auto gone = std::move(tx); }
    // What was queued before the last sender left still arrives; then the channel is closed.
    EXPECT_EQ(rx.try_recv().value(), "c");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    // Once the channel is closed and drained, recv returns nullopt instead of blocking.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, StaysOpenUntilTheLastCopyOfTheSenderIsGone) {
    auto [tx, rx] = unbounded_channel<int>();
    std::optional<Sender<int>> copy = tx;
    // Copy construction into the optional and construction from *copy give three live handles,
    // each keeping the channel open.
    Sender<int> assigned = *copy;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    copy.reset();
    // Only `assigned` is left, and one handle is enough for the channel to stay open.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(assigned.send(5).has_value());
    { auto gone = std::move(assigned); }
    EXPECT_EQ(rx.recv(), 5);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(ChannelTest, ADroppedReceiverFailsSendsAndDropsWhatWasQueued) {
    auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(queued).has_value());
    // Two owners: the local and the copy held in the queue.
    EXPECT_EQ(queued.use_count(), 2);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Dropping the receiver destroyed the queued copy, so only the local owns the int.
    EXPECT_EQ(queued.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());

    auto refused = std::make_shared<int>(2);
    auto sent = tx.send(refused);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().value, refused);  // the value comes back to the sender
}

TEST(ChannelTest, ACloserEndsSendingButLetsTheReceiverDrain) {
    auto [tx, rx] = unbounded_channel<int>();
    // The closer shuts the channel for every sender without dropping any of them.
    auto closer = tx.closer();
    ASSERT_TRUE(tx.send(1).has_value());
    closer.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2).has_value());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), std::nullopt);

    // A closer outliving its channel does nothing.
    auto [tx2, rx2] = unbounded_channel<int>();
    auto late = tx2.closer();
    { auto gone_tx = std::move(tx2); }
    { auto gone_rx = std::move(rx2); }
    // Only the absence of a crash is checked here, since neither end is left.
    late.close();
}

TEST(ChannelTest, AWaitingReceiverWakesForAValueAndForTheLastSenderLeaving) {
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<std::optional<int>> received;
    // The first recv may block until 42 arrives; the second blocks until tx is gone and then
    // yields nullopt.
    std::thread receiver([&rx = rx, &received] {
        received.push_back(rx.recv());
        received.push_back(rx.recv());
    });
    ASSERT_TRUE(tx.send(42).has_value());
    { auto gone = std::move(tx); }
    receiver.join();
    EXPECT_THAT(received, ::testing::ElementsAre(std::optional<int>(42), std::nullopt));
}

TEST(ChannelTest, ManySendersOnThreadsKeepEachSendersOrder) {
    constexpr int kSenders = 4;
    constexpr int kEach = 5000;
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // Each thread owns a copy of tx in its lambda, so the channel closes only after every
        // thread has finished and tx itself is dropped.
        senders.emplace_back([sender = tx, s]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send({s, i}).has_value());
        });
    }
    { auto gone = std::move(tx); }

    // next[s] is the index expected next from sender s: senders may interleave freely, but each
    // one's values must arrive as 0, 1, 2 and so on.
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (auto value = rx.recv()) {
        auto [s, i] = *value;
        ASSERT_EQ(i, next[s]) << "sender " << s;
        ++next[s];
        ++total;
    }
    for (auto& sender : senders) sender.join();
    // 4 × 5000 = 20000 values shows none were lost or duplicated.
    EXPECT_EQ(total, kSenders * kEach);
}

TEST(ChannelTest, DroppingTheReceiverWhileSendersRunIsSafe) {
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<bool> refused{false};
    // tx is held by reference and outlives the thread, so only the receiver's drop can stop the
    // loop.
    std::thread sender([&tx = tx, &refused] {
        // Ends only once a send is refused, which must happen when the receiver goes.
        for (int i = 0; !refused; ++i) {
            if (!tx.send(i)) refused = true;
        }
    });
    // Receiving one value shows the sender is already running before the receiver is dropped.
    rx.recv();
    { Receiver<int> gone = std::move(rx); }
    sender.join();
    EXPECT_TRUE(refused);
}

}  // namespace
