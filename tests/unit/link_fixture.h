// SPDX-License-Identifier: ISC
// A fixture for the link and event managers' logic: shell commands and
// pauses recorded instead of run, announcements caught by a listener, and
// frames built as chips send them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "eventmgr_internal.h"
#include "linkmgr_internal.h"
#include "announcer.h"
#include "clock.h"
#include "linkmgr.h"
#include "command_runner.h"
#include "test_support.h"

namespace test {

// The local listener of the announcements, on a path in a fresh directory.
class Listener {
public:
    Listener() {
        char dir_template[] = "/tmp/phyrelay-test-XXXXXX";
        dir_ = mkdtemp(dir_template);
        path_ = dir_ + "/ev";
        bind_now();
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
        for (const int fd : fillers_) close(fd);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    void bind_now() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = address();
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path_;
    }
    // Fills the listener's queue with "x\n" until a socket that has sent
    // nothing finds it full: a sender's own send buffer may end its sends
    // first, and what bounds the queue differs between kernels. Returns how
    // many went in.
    std::size_t fill() {
        std::size_t total = 0;
        for (int i = 0; i < 256; ++i) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            const sockaddr_un addr = address();
            EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path_;
            std::size_t sent = 0;
            while (send(fd, "x\n", 2, MSG_DONTWAIT) == 2) ++sent;
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            if (sent == 0) return total;
            total += sent;
        }
        ADD_FAILURE() << "the listener's queue took " << total << " datagrams and never filled";
        return total;
    }
    // Takes the oldest datagram waiting, making room for one.
    std::string take_one() {
        char text[64];
        const ssize_t n = recv(fd_, text, sizeof text, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(text, static_cast<std::size_t>(n));
    }
    void unbind() {
        close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }
    // A new socket at the path, the old one left open and unread.
    void rebind_leaving_the_old_one() {
        fillers_.push_back(fd_);
        unlink(path_.c_str());
        bind_now();
    }
    // Every datagram waiting, in order, once the announcer has sent what the
    // managers posted.
    std::vector<std::string> take() {
        announcer_deliver_pending();
        std::vector<std::string> got;
        char text[64];
        for (ssize_t n; fd_ >= 0 && (n = recv(fd_, text, sizeof text, MSG_DONTWAIT)) >= 0;)
            got.emplace_back(text, static_cast<std::size_t>(n));
        return got;
    }

private:
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        return addr;
    }
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<int> fillers_;  // sockets that filled the queue, and old listeners
};

// Points the announcer at a listener, with nothing waiting, and back.
inline void announcer_to(const Listener& listener) {
    announcer_reset();
    event_socket_open(&announcer_socket(), listener.path().c_str());
}
inline void announcer_closed() {
    close(announcer_socket().fd);
    announcer_socket().fd = -1;
    announcer_reset();
}

class LinkFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        commands().clear();
        set_command_runner(record_command);
        record_time();
        linkmgr_reset();
        eventmgr_reset();
        announcer_to(listener);
    }
    void TearDown() override {
        announcer_closed();
        linkmgr_reset();
        set_command_runner(nullptr);
        real_time();
        CoreFixture::TearDown();
    }

    // A frame as a chip sends it: data at the Ethernet header, 60 bytes.
    static pktbuf* chip_frame(unsigned chip, std::uint8_t type, const MacAddr& src, std::uint8_t byte15 = 0,
                              const Bytes& payload = {}) {
        return buffer_with(common::chip_frame(src, chip_message(ChipHeader::from_chip(type, chip, byte15), payload,
                                                        60 - ETH_HEADER_LEN)));
    }
    static void heartbeat(unsigned chip, const MacAddr& src, std::uint8_t byte15 = 0) {
        handle_heartbeat(chip_frame(chip, 1, src, byte15));
    }

    Listener listener;
};

}  // namespace test
