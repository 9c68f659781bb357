// SPDX-License-Identifier: ISC
// The manager inbox.
#include "inbox.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

constexpr InboxTexts TEST_INBOX{"testmgr", "testmgr_init", "Testmgr:", {1, 2, 3, 4}, nullptr};

class InboxTest : public test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        inbox.init_lock();
        inbox.init_wakeup();
    }
    void TearDown() override {
        close(inbox.wakeup_fd());
        CoreFixture::TearDown();
    }
    Inbox inbox{TEST_INBOX};
};

TEST_F(InboxTest, OneSweepTakesEveryPostInOrder) {
    pktbuf* posted[3];
    for (auto& p : posted) {
        p = pktbuf_get();
        inbox.post(p);
    }
    std::vector<pktbuf*> taken;
    const Inbox::Wakeup w = inbox.sweep([&](pktbuf* p) {
        EXPECT_EQ(p->link.next, INBOX_TAKEN_NEXT);
        EXPECT_EQ(p->link.prev, INBOX_TAKEN_PREV);
        taken.push_back(p);
        pktbuf_free(p);
    });
    EXPECT_EQ(w.read_result, 8);
    EXPECT_EQ(w.count, 3u);
    EXPECT_EQ(taken, std::vector<pktbuf*>(std::begin(posted), std::end(posted)));
}

TEST_F(InboxTest, PostDuringASweepsHandlingReturnsAtOnceAndGoesToTheNextSweep) {
    pktbuf* first = pktbuf_get();
    pktbuf* late = pktbuf_get();
    inbox.post(first);

    std::atomic<bool> in_handler{false};
    std::atomic<bool> posted{false};
    std::vector<pktbuf*> first_sweep;
    std::thread worker([&] {
        inbox.sweep([&](pktbuf* p) {
            first_sweep.push_back(p);
            in_handler = true;
            // A slow handler (a shell command, say): the poster must not
            // wait for it. Bounded, so a failure cannot hang the test.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!posted && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        });
    });
    while (!in_handler) std::this_thread::yield();
    inbox.post(late);
    posted = true;
    worker.join();

    EXPECT_EQ(first_sweep, std::vector<pktbuf*>{first});
    std::vector<pktbuf*> second_sweep;
    inbox.sweep([&](pktbuf* p) { second_sweep.push_back(p); });
    EXPECT_EQ(second_sweep, std::vector<pktbuf*>{late});
    pktbuf_free(first);
    pktbuf_free(late);
}

TEST_F(InboxTest, AFullInboxDropsTheExcessAndReportsItOnceASecondAtMost) {
    Inbox small{TEST_INBOX, 3};
    small.init_lock();
    small.init_wakeup();
    const unsigned free_before = pktbuf_free_count();
    std::vector<bool> accepted;
    for (int i = 0; i < 5; ++i) accepted.push_back(small.post(pktbuf_get()));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(small.dropped(), 2u);
    EXPECT_EQ(pktbuf_free_count(), free_before - 3) << "dropped buffers go back to the pool";

    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    small.report_drops(t0);
    small.post(pktbuf_get());  // still full: the worker has not swept
    small.report_drops(t0 + std::chrono::milliseconds(999));
    small.report_drops(t0 + std::chrono::seconds(1));
    small.report_drops(t0 + std::chrono::seconds(3));  // nothing new
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Testmgr: inbox full, 2 frames dropped\n"
              "Testmgr: inbox full, 1 frames dropped\n");

    // A sweep makes room again.
    int handled = 0;
    small.sweep([&](pktbuf* p) {
        ++handled;
        pktbuf_free(p);
    });
    EXPECT_EQ(handled, 3);
    EXPECT_TRUE(small.post(pktbuf_get()));
    small.sweep(pktbuf_free);
    close(small.wakeup_fd());
}

TEST_F(InboxTest, WakeupForAnAlreadyTakenBufferFindsTheListEmpty) {
    inbox.post(pktbuf_get());
    inbox.post(pktbuf_get());
    int handled = 0;
    auto count_and_free = [&](pktbuf* p) {
        ++handled;
        pktbuf_free(p);
    };
    EXPECT_EQ(inbox.sweep(count_and_free).count, 2u);
    inbox.post(pktbuf_get());
    EXPECT_EQ(inbox.sweep(count_and_free).count, 1u);
    EXPECT_EQ(handled, 3);
}

bool wakeup_pending(const Inbox& inbox) {
    pollfd p{inbox.wakeup_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST_F(InboxTest, PostsWakeTheWorkerOnceUntilItSweepsAndHeldWakeupsWaitForTheRelease) {
    pktbuf* a = pktbuf_get();
    pktbuf* b = pktbuf_get();
    pktbuf* c = pktbuf_get();
    Inbox::hold_wakeups();
    inbox.post(a);
    inbox.post(b);
    EXPECT_FALSE(wakeup_pending(inbox)) << "woken while the poster held its wake-ups";
    Inbox::release_wakeups();
    ASSERT_TRUE(wakeup_pending(inbox));
    std::uint64_t wakeups = 0;
    ASSERT_EQ(read(inbox.wakeup_fd(), &wakeups, sizeof wakeups), 8);
    EXPECT_EQ(wakeups, 1u) << "one wake-up for a batch of posts";

    // The worker is due (buffers wait): another post does not wake it again.
    inbox.post(c);
    EXPECT_FALSE(wakeup_pending(inbox));

    const std::uint64_t one = 1;  // the wake-up already read above, for the sweep's read
    ASSERT_EQ(write(inbox.wakeup_fd(), &one, sizeof one), 8);
    std::vector<pktbuf*> taken;
    const Inbox::Wakeup w = inbox.sweep([&](pktbuf* p) {
        taken.push_back(p);
        pktbuf_free(p);
    });
    EXPECT_EQ(w.count, 3u) << "the sweep still reports every post";
    EXPECT_EQ(taken, (std::vector<pktbuf*>{a, b, c}));
}

TEST(InboxStart, FailedCreationReportsTheManagersLine) {
    auto start_without_descriptors = [] {
        Inbox inbox{APIMGR_INBOX};
        inbox.init_lock();
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        inbox.init_wakeup();
    };
    EXPECT_DEATH(start_without_descriptors(), "apimgr:378: apimgr_init: Assertion `efd > 0' failed");
}

}  // namespace
