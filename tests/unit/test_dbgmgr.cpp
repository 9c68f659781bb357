// SPDX-License-Identifier: ISC
// The debug shell: client messages forwarded to the chip they name, and the
// client's comings and goings.
#include <sys/socket.h>

#include "dbgmgr_internal.h"
#include "dbgmgr.h"
#include "link_fixture.h"

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP1 = test::CHIP_MAC[1];

// ---- the debug shell ----

class DebugShell : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        dbgmgr_set_client(fds[0]);
        client_ = fds[1];
        heartbeat(1, CHIP1);
        test::sent_frames().clear();
    }
    void TearDown() override {
        close(client_);
        if (dbgmgr_client_state() != 0) {
            serve_debug_client();  // sees the close
        }
        LinkFixture::TearDown();
    }
    void say(const Bytes& message) {
        ASSERT_EQ(send(client_, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        serve_debug_client();
    }
    int client_ = -1;
};

TEST_F(DebugShell, MessagesGoToTheChipOfByteTwo) {
    const Bytes message{'d', 'b', 1, 'l', 's'};
    say(message);
    ASSERT_EQ(test::sent_frames().size(), 1u);
    const Bytes& frame = test::sent_frames()[0];
    ASSERT_EQ(frame.size(), 28u + message.size());
    EXPECT_TRUE(std::equal(CHIP1.begin(), CHIP1.end(), frame.begin()));
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.begin() + 20), (Bytes{0x0a, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(frame.begin() + 20, frame.begin() + 25), message);
    EXPECT_EQ(Bytes(frame.end() - 8, frame.end()), Bytes(8, 0));
    EXPECT_EQ(dbgmgr_client_state(), 2);

    say(Bytes{'x', 'x', 0, 'y'});    // chip 0 is down
    say(Bytes{'x', 'x', 9});         // no chip 9
    say(Bytes{'x', 1});              // no byte 2
    say(Bytes(2000, 1));             // cut to the room the buffer leaves
    ASSERT_EQ(test::sent_frames().size(), 2u);
    EXPECT_EQ(test::sent_frames()[1].size(), 1514u);
    EXPECT_EQ(dbgmgr_client_state(), 2);
}

TEST_F(DebugShell, AClosedClientReturnsTheServerToListening) {
    close(client_);
    serve_debug_client();
    EXPECT_EQ(dbgmgr_client_state(), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    dbgmgr_set_client(fds[0]);
    client_ = fds[1];
    say(Bytes{'a', 'b', 1});
    EXPECT_EQ(test::sent_frames().size(), 1u);
}

TEST_F(DebugShell, AMessageThatFindsNoBufferIsDroppedAndTheClientStays) {
    testing::internal::CaptureStdout();
    {
        test::EmptyPool empty;
        say(Bytes{'a', 'b', 1, 'x'});
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "C_dbgmgr: no buffer, message dropped\n");
    EXPECT_TRUE(test::sent_frames().empty());
    EXPECT_EQ(dbgmgr_client_state(), 1);
    say(Bytes{'c', 'd', 1});
    ASSERT_EQ(test::sent_frames().size(), 1u) << "the next message, not the dropped one";
    EXPECT_EQ(test::sent_frames()[0][20], 'c');
}

}  // namespace
