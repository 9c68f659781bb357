// SPDX-License-Identifier: ISC
// Whose files a download may send: a client of the API socket gets only
// what it could read itself, then and in the chips' later downloads from its
// path; what is no regular file is never opened; a file changed between
// windows is not sent on; a path that cannot be opened leaves the image in
// use as it was.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using chipsim::FirmwareImage;
// The API socket's group in these tests, and the client's only group.
constexpr gid_t SOCKET_GID = 4242;
constexpr uid_t CLIENT_UID = 65534;
constexpr const char* SECRET = "/tmp/secret";

void write_image(const std::string& path, const Bytes& image) {
    write_file(path, std::string(image.begin(), image.end()));
}

class FirmwareRights : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
        write_image(DEFAULT_IMAGE, default_image_);
        start_listener_and_chip0(CHIP0_MAC);
        start_daemon();
        ASSERT_TRUE(daemon->wait_for("newState=21\n", 3 * TICK)) << daemon->out();
        // The sockets' group, as shipped root's, is one the client is in.
        ASSERT_EQ(::chown(API_SOCKET_PATH, 0, SOCKET_GID), 0);
    }

    // `phyrelayctl firmware 0 PATH` as an account of the sockets' group
    // without any other privilege.
    Ran member_downloads(const std::string& path) {
        return run_program({"setpriv", "--reuid=" + std::to_string(CLIENT_UID), "--regid=" + std::to_string(CLIENT_UID),
                            "--groups=" + std::to_string(SOCKET_GID),
                            std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl", "firmware", "0", path});
    }
    // Root's client: a firmware request on a connection of its own.
    static void root_downloads(const std::string& path) {
        ApiClient client;
        ASSERT_TRUE(client.send(firmware_request(0, path)));
        EXPECT_EQ(client.receive(100ms), std::nullopt);
    }

    // Whether any frame on the link carried a 64-byte run of `secret`.
    bool leaked(const Bytes& secret) const {
        for (const auto& r : chips->received()) {
            for (std::size_t at = 0; at + 64 <= secret.size(); at += 64) {
                if (std::search(r.frame.begin(), r.frame.end(), secret.begin() + static_cast<std::ptrdiff_t>(at),
                                secret.begin() + static_cast<std::ptrdiff_t>(at + 64)) != r.frame.end())
                    return true;
            }
        }
        return false;
    }

    // Chip 0 asks for its image, and gets `image` whole in one go.
    ::testing::AssertionResult chip_request_gets(const Bytes& image) {
        const unsigned headers = chips->firmware(0).headers;
        if (!chips->request_firmware(0)) return ::testing::AssertionFailure() << "request not sent";
        const bool whole = chips->wait_firmware(
            0, [&](const FirmwareImage& i) { return i.headers > headers && i.complete(); }, 10s);
        const FirmwareImage got = chips->firmware(0);
        if (!whole || got.data != image)
            return ::testing::AssertionFailure() << "headers " << got.headers << ", " << got.data.size() << " of "
                                                 << got.size.value_or(0) << " bytes, not the image\n"
                                                 << daemon->out().substr(0, 3000);
        return ::testing::AssertionSuccess();
    }

    const Bytes default_image_ = random_image(3000, 40);
};

TEST_F(FirmwareRights, AMemberOfTheSocketsGroupGetsOnlyFilesItCouldRead) {
    const struct {
        const char* name;
        mode_t mode;
        gid_t gid;
        bool sent;
    } cases[] = {
        {"root's alone", 0600, 0, false},
        {"root's group's", 0640, 0, false},
        {"the sockets' group's", 0640, SOCKET_GID, true},
    };
    unsigned seed = 41;
    for (const auto& c : cases) {
        const Bytes secret = random_image(5000, seed++);
        write_image(SECRET, secret);
        ASSERT_EQ(::chown(SECRET, 0, c.gid), 0);
        ASSERT_EQ(::chmod(SECRET, c.mode), 0);
        const std::size_t from = daemon->out().size();
        const Ran ran = member_downloads(SECRET);
        ASSERT_EQ(ran.status, 0) << ran.err;
        if (c.sent) {
            ASSERT_TRUE(chips->wait_firmware(0, [&](const FirmwareImage& i) { return i.complete() && i.data == secret; },
                                             10s))
                << c.name;
            continue;
        }
        EXPECT_TRUE(daemon->wait_for(std::string("l2xf:failed to open ") + SECRET + "\n", 5s, from)) << c.name;
        // A chip that asks next gets the image in use, nothing of the file.
        EXPECT_TRUE(chip_request_gets(default_image_)) << c.name;
        EXPECT_FALSE(leaked(secret)) << c.name << ": the file went out on the link";
    }
}

TEST_F(FirmwareRights, AClientsPathTurnedIntoRootsFileLaterGivesTheChipsNothing) {
    const Bytes secret = random_image(5000, 50);
    write_image(SECRET, secret);
    ASSERT_EQ(::chmod(SECRET, 0600), 0);
    const struct {
        const char* how;
        int (*make)(const char*, const char*);
    } cases[] = {
        {"symbolic link", ::symlink},
        {"hard link", ::link},  // where protected_hardlinks is off
    };
    ASSERT_EQ(::mkdir("/tmp/member", 0755), 0);
    ASSERT_EQ(::chown("/tmp/member", CLIENT_UID, CLIENT_UID), 0);
    const std::string path = "/tmp/member/fw.img";
    unsigned seed = 51;
    for (const auto& c : cases) {
        // The member downloads its own image, to its end.
        const Bytes own = random_image(3000, seed++);
        write_image(path, own);
        ASSERT_EQ(::chown(path.c_str(), CLIENT_UID, CLIENT_UID), 0);
        const unsigned headers = chips->firmware(0).headers;
        ASSERT_EQ(member_downloads(path).status, 0);
        ASSERT_TRUE(chips->wait_firmware(
            0, [&](const FirmwareImage& i) { return i.headers > headers && i.complete() && i.data == own; }, 10s))
            << c.how;
        // Then puts root's file at that path; a chip asks for its image.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(c.make(SECRET, path.c_str()), 0) << c.how;
        const std::size_t from = daemon->out().size();
        ASSERT_TRUE(chips->request_firmware(0));
        EXPECT_TRUE(daemon->wait_for("l2xf:failed to open " + path + "\n", 5s, from)) << c.how;
        EXPECT_FALSE(leaked(secret)) << c.how << ": root's file went out on the link";
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST_F(FirmwareRights, WhatIsNoRegularFileIsRefusedUnopened) {
    ASSERT_EQ(::mkfifo("/tmp/fw.fifo", 0644), 0);
    ASSERT_EQ(::mknod("/tmp/fw.dev", S_IFCHR | 0644, makedev(1, 5)), 0);  // as /dev/zero
    ASSERT_EQ(::symlink("/tmp/fw.dev", "/tmp/fw.link"), 0);
    const struct {
        const char* path;
        const char* watched;
    } cases[] = {
        {"/tmp/fw.fifo", "/tmp/fw.fifo"},
        {"/tmp/fw.dev", "/tmp/fw.dev"},
        {"/tmp/fw.link", "/tmp/fw.dev"},
    };
    for (const auto& c : cases) {
        const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(::inotify_add_watch(in, c.watched, IN_OPEN), 0);
        const std::size_t from = daemon->out().size();
        root_downloads(c.path);
        EXPECT_TRUE(daemon->wait_for(std::string("l2xf:not a regular file, refused: ") + c.path + "\n", 5s, from))
            << daemon->out().substr(from);
        alignas(inotify_event) char opened[4096];
        EXPECT_LE(::read(in, opened, sizeof opened), 0) << c.path << " was opened";
        ::close(in);
    }
    EXPECT_EQ(chips->firmware(0).headers, 0u);
}

TEST_F(FirmwareRights, AnImageChangedBetweenWindowsIsNotSentOn) {
    const struct {
        const char* how;
        void (*change)(const Bytes& other);
    } cases[] = {
        {"another file renamed over it",
         [](const Bytes& other) {
             write_image("/tmp/other.img", other);
             std::filesystem::rename("/tmp/other.img", "/tmp/vm.img");
         }},
        {"written over in place", [](const Bytes& other) { write_image("/tmp/vm.img", other); }},
    };
    chips->set_firmware_acks(0, false);
    unsigned seed = 60;
    for (const auto& c : cases) {
        const Bytes image = random_image(100000, seed++);
        const Bytes other = random_image(120000, seed++);
        write_image("/tmp/vm.img", image);
        const unsigned headers = chips->firmware(0).headers;
        root_downloads("/tmp/vm.img");
        ASSERT_TRUE(chips->wait_firmware(
            0, [&](const FirmwareImage& i) { return i.headers == headers + 1 && i.data_frames == 32; }, 5s));
        c.change(other);
        const std::size_t from = daemon->out().size();
        ASSERT_TRUE(chips->send_firmware_report(0, 0));
        EXPECT_TRUE(daemon->wait_for("l2xf:transfer to chip 0 abandoned, the image changed: /tmp/vm.img\n", 5s, from))
            << c.how << "\n" << daemon->out().substr(from);
        EXPECT_FALSE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames > 32; }, 300ms))
            << c.how << ": the next window went out";
        EXPECT_FALSE(leaked(Bytes(other.begin() + 44800, other.end()))) << c.how;
    }
}

TEST_F(FirmwareRights, APathThatCannotBeOpenedLeavesTheImageInUse) {
    // The daemon's own image, then a client's.
    root_downloads("/tmp/none.img");
    ASSERT_TRUE(daemon->wait_for("l2xf:failed to open /tmp/none.img\n"));
    EXPECT_TRUE(chip_request_gets(default_image_));

    const Bytes clients = random_image(4000, 70);
    write_image("/tmp/a.img", clients);
    root_downloads("/tmp/a.img");
    ASSERT_TRUE(chips->wait_firmware(0, [&](const FirmwareImage& i) { return i.complete() && i.data == clients; }, 5s));
    const std::size_t from = daemon->out().size();
    root_downloads("/tmp/none.img");
    ASSERT_TRUE(daemon->wait_for("l2xf:failed to open /tmp/none.img\n", 5s, from));
    EXPECT_TRUE(chip_request_gets(clients));
}

}  // namespace
}  // namespace e2e
