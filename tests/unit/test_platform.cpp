// SPDX-License-Identifier: ISC
// The crash handler and watchdog stand-ins.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "emulation.h"
#include "crashcatch.h"
#include "ornwdt.h"

namespace {

// ---------------------------------------------------------------------------
// Crash handler

struct FatalSignal {
    int number;
    const char* name;
};

std::string report_pattern(const FatalSignal& s) {
    // The report line, then at least one backtrace line ("... [0x...]").
    return "crashtest: fatal signal " + std::to_string(s.number) + " \\(" + s.name +
           "\\)\n.*\\[0x[0-9a-f]+\\]";
}

class CrashHandlerDeathTest : public testing::TestWithParam<FatalSignal> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, safe_death_test_style()); }
};

TEST_P(CrashHandlerDeathTest, ReportsTheSignalAndDiesOfIt) {
    const FatalSignal s = GetParam();
    EXPECT_EXIT(
        {
            install_crash_handler("crashtest");
            raise(s.number);
        },
        testing::KilledBySignal(s.number), report_pattern(s));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandlerDeathTest,
                         testing::Values(FatalSignal{SIGSEGV, "SIGSEGV"}, FatalSignal{SIGBUS, "SIGBUS"},
                                         FatalSignal{SIGFPE, "SIGFPE"}, FatalSignal{SIGILL, "SIGILL"},
                                         FatalSignal{SIGABRT, "SIGABRT"}),
                         [](const testing::TestParamInfo<FatalSignal>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(CrashHandlerDeathTest, ReportsARealFault) {
    // A fault, unlike raise(), repeats when the handler returns: the process
    // must still end by SIGSEGV rather than loop in the handler.
    EXPECT_EXIT(
        {
            install_crash_handler("crashtest");
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) std::exit(3);
            *static_cast<volatile int*>(page) = 1;
        },
        testing::KilledBySignal(SIGSEGV), report_pattern({SIGSEGV, "SIGSEGV"}));
}

// ---------------------------------------------------------------------------
// Watchdog over the service manager's notification socket

class WatchdogTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* v = getenv("NOTIFY_SOCKET")) saved_ = v;
        unsetenv("NOTIFY_SOCKET");
    }

    void TearDown() override {
        if (saved_) {
            setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
        close_receiver();
    }

    // Binds a datagram socket standing in for the service manager and returns
    // its NOTIFY_SOCKET spelling.
    std::string listen(bool abstract) {
        receiver_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(receiver_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string spelled;
        socklen_t len;
        if (abstract) {
            std::random_device seed;
            const std::string name =
                "phyrelay-wdt-test-" + std::to_string(getpid()) + "-" + std::to_string(seed());
            std::memcpy(addr.sun_path + 1, name.data(), name.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            spelled = "@" + name;
        } else {
            char dir_template[] = "/tmp/phyrelay-wdt-XXXXXX";
            const char* made = mkdtemp(dir_template);
            EXPECT_NE(made, nullptr);
            dir_ = made ? made : "";
            path_ = dir_ + "/notify";
            std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
            len = static_cast<socklen_t>(sizeof addr);
            spelled = path_;
        }
        EXPECT_EQ(bind(receiver_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
        return spelled;
    }

    // The next datagram, waiting up to five seconds for it.
    std::string receive() {
        pollfd pfd{receiver_, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) return "<nothing received>";
        char buf[256];
        const ssize_t n = recv(receiver_, buf, sizeof buf, 0);
        return n < 0 ? "<receive failed>" : std::string(buf, static_cast<std::size_t>(n));
    }

    bool nothing_pending() {
        pollfd pfd{receiver_, POLLIN, 0};
        return poll(&pfd, 1, 0) == 0;
    }

    void close_receiver() {
        if (receiver_ >= 0) close(receiver_);
        receiver_ = -1;
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
        path_.clear();
        dir_.clear();
    }

private:
    std::optional<std::string> saved_;
    int receiver_ = -1;
    std::string dir_;
    std::string path_;
};

TEST_F(WatchdogTest, NotUsedWithoutAUsableNotifySocket) {
    EXPECT_EQ(watchdog_register("phyrelayd"), -1) << "NOTIFY_SOCKET unset";
    const std::string unusable[] = {
        "",
        "relative/notify",
        "@",
        "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
        "@" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
    };
    for (const std::string& value : unusable) {
        SCOPED_TRACE("NOTIFY_SOCKET=" + value);
        setenv("NOTIFY_SOCKET", value.c_str(), 1);
        EXPECT_EQ(watchdog_register("phyrelayd"), -1);
    }
}

class WatchdogProtocolTest : public WatchdogTest, public testing::WithParamInterface<bool> {};

TEST_P(WatchdogProtocolTest, SpeaksTheNotificationProtocol) {
    setenv("NOTIFY_SOCKET", listen(GetParam()).c_str(), 1);
    const int h = watchdog_register("phyrelayd");
    ASSERT_GT(h, 0);

    EXPECT_EQ(watchdog_settimeout(h, 120), 0);
    EXPECT_EQ(receive(), "WATCHDOG_USEC=120000000");
    EXPECT_EQ(watchdog_trigger(h), 0);
    EXPECT_EQ(receive(), "WATCHDOG=1");
    EXPECT_EQ(watchdog_trigger(h), 0);
    EXPECT_EQ(receive(), "WATCHDOG=1");
    EXPECT_EQ(watchdog_release(h), 0);
    EXPECT_EQ(receive(), "STOPPING=1");

    // The registration is gone.
    EXPECT_EQ(watchdog_trigger(h), -1);
    EXPECT_TRUE(nothing_pending());
}

INSTANTIATE_TEST_SUITE_P(Address, WatchdogProtocolTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return std::string(param_info.param ? "Abstract" : "Path");
                         });

TEST_F(WatchdogTest, BadHandleOrTimeoutSendsNothing) {
    setenv("NOTIFY_SOCKET", listen(false).c_str(), 1);
    const int h = watchdog_register("phyrelayd");
    ASSERT_GT(h, 0);

    EXPECT_EQ(watchdog_settimeout(h, 0), -1);
    EXPECT_EQ(watchdog_settimeout(h, -5), -1);
    for (const int bad : {0, -1, h + 1000}) {
        SCOPED_TRACE("handle " + std::to_string(bad));
        EXPECT_EQ(watchdog_settimeout(bad, 10), -1);
        EXPECT_EQ(watchdog_trigger(bad), -1);
        EXPECT_EQ(watchdog_release(bad), -1);
    }
    EXPECT_TRUE(nothing_pending());

    // The good handle still works after all that.
    EXPECT_EQ(watchdog_trigger(h), 0);
    EXPECT_EQ(receive(), "WATCHDOG=1");
    EXPECT_EQ(watchdog_release(h), 0);
    EXPECT_EQ(receive(), "STOPPING=1");
}

TEST_F(WatchdogTest, FailsWhenTheServiceManagerIsGone) {
    setenv("NOTIFY_SOCKET", listen(false).c_str(), 1);
    const int h = watchdog_register("phyrelayd");
    ASSERT_GT(h, 0);
    close_receiver();

    EXPECT_EQ(watchdog_trigger(h), -1);
    // Release still closes the handle even though nothing could be told.
    EXPECT_EQ(watchdog_release(h), -1);
    EXPECT_EQ(watchdog_trigger(h), -1);
}

}  // namespace
