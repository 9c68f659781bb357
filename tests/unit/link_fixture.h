// A fixture for the link and event managers' logic: shell commands and
// pauses recorded instead of run, announcements caught by a listener, and
// frames built as chips send them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "eventmgr_internal.h"
#include "linkmgr_internal.h"
#include "notifier.h"
#include "clock.h"
#include "linkmgr.h"
#include "shell.h"
#include "test_support.h"

namespace test {

inline std::vector<std::string>& commands() {
    static std::vector<std::string> list;
    return list;
}
inline void record_command(const char* command) { commands().emplace_back(command); }

inline std::vector<std::chrono::nanoseconds>& sleeps() {
    static std::vector<std::chrono::nanoseconds> list;
    return list;
}
inline void record_sleep(std::chrono::nanoseconds d) { sleeps().push_back(d); }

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
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    void bind_now() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    }
    // Makes the listener's receive queue as small as the system allows.
    void shrink() {
        const int size = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void unbind() {
        close(fd_);
        fd_ = -1;
        unlink(path_.c_str());
    }
    // Every datagram waiting, in order, once the notifier has sent what the
    // managers posted.
    std::vector<std::string> take() {
        notifier_deliver_pending();
        std::vector<std::string> got;
        char text[64];
        for (ssize_t n; fd_ >= 0 && (n = recv(fd_, text, sizeof text, MSG_DONTWAIT)) >= 0;)
            got.emplace_back(text, static_cast<std::size_t>(n));
        return got;
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

// Points the notifier at a listener, with nothing waiting, and back.
inline void notifier_to(const Listener& listener) {
    notifier_reset();
    event_socket_open(&notifier_socket(), listener.path().c_str());
}
inline void notifier_closed() {
    close(notifier_socket().fd);
    notifier_socket().fd = -1;
    notifier_reset();
}

class LinkFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        commands().clear();
        sleeps().clear();
        set_command_runner(record_command);
        set_sleeper(record_sleep);
        linkmgr_reset();
        eventmgr_reset();
        notifier_to(listener);
    }
    void TearDown() override {
        notifier_closed();
        linkmgr_reset();
        set_command_runner(nullptr);
        set_sleeper(nullptr);
        CoreFixture::TearDown();
    }

    // A frame as a chip sends it: data at the Ethernet header, 60 bytes.
    static pktbuf* chip_frame(unsigned chip, std::uint8_t type, const MacAddr& src, std::uint8_t byte15 = 0,
                              const Bytes& payload = {}) {
        Bytes f(60, 0);
        std::copy(OWN_MAC.begin(), OWN_MAC.end(), f.begin());
        std::copy(src.begin(), src.end(), f.begin() + 6);
        f[12] = 0x88;
        f[13] = 0x99;
        f[14] = static_cast<std::uint8_t>(type | chip << 4);
        f[15] = byte15;
        std::copy(payload.begin(), payload.end(), f.begin() + 20);
        return buffer_with(f);
    }
    static void heartbeat(unsigned chip, const MacAddr& src, std::uint8_t byte15 = 0) {
        handle_heartbeat(chip_frame(chip, 1, src, byte15));
    }

    Listener listener;
};

}  // namespace test
