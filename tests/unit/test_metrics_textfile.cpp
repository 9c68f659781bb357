// SPDX-License-Identifier: ISC
// The metrics directory phyrelayctl accepts, and how it writes the file
// there: whole, readable by the collector, over whatever was at its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics_textfile.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MetricsTextfile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/phyrelay-textfile-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        root_ = dir_template;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string dir(const std::string& name, mode_t mode) {
        const std::string path = root_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string root_;
};

TEST_F(MetricsTextfile, OnlyADirectoryNoOneElseCanChange) {
    const uid_t me = geteuid();
    // Another user's directory: given away when root runs the test, else
    // the caller is made someone else.
    const std::string foreign = dir("foreign", 0755);
    uid_t foreign_owner = me;
    uid_t caller = me + 1;
    if (me == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        foreign_owner = 65534;
        caller = 0;
    }
    const std::string root_or = caller == 0 ? "not to root" : "not to root or uid " + std::to_string(caller);
    ASSERT_EQ(symlink(dir("target", 0755).c_str(), (root_ + "/link").c_str()), 0);
    std::ofstream(root_ + "/file") << "x";
    const struct {
        std::string path;
        uid_t caller;
        std::string why;  // empty: accepted
    } cases[] = {
        {dir("plain", 0755), me, ""},
        {dir("private", 0700), me, ""},
        {dir("group", 0775), me, ""},
        {dir("sticky", 01777), me, ""},
        {dir("open", 0777), me, "others may write to it and it is not sticky"},
        {dir("open-set-gid", 02757), me, "others may write to it and it is not sticky"},
        {foreign, caller, "it belongs to uid " + std::to_string(foreign_owner) + ", " + root_or},
        {root_ + "/link", me, "it is a symbolic link"},
        {root_ + "/file", me, "it is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        const int fd = ctl::open_textfile_dir(c.path, c.caller, why);
        if (c.why.empty()) {
            EXPECT_GE(fd, 0) << why;
            EXPECT_EQ(why, "");
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(why, "refusing --textfile " + c.path + ": " + c.why);
        }
        if (fd >= 0) close(fd);
    }
    std::string why;
    EXPECT_EQ(ctl::open_textfile_dir(root_ + "/none", me, why), -1);
    EXPECT_EQ(why, "cannot write in " + root_ + "/none: No such file or directory");
}

TEST_F(MetricsTextfile, TheFileReplacesWhateverWasAtItsName) {
    const std::string d = dir("prom", 0755);
    std::ofstream(root_ + "/victim") << "keep";
    // A link at the file's name is replaced, not followed.
    ASSERT_EQ(symlink((root_ + "/victim").c_str(), (d + "/phyrelayd.prom").c_str()), 0);
    std::string why;
    const int fd = ctl::open_textfile_dir(d, geteuid(), why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_TRUE(ctl::write_textfile(fd, d, "phyrelay_up 1\n", why)) << why;
    close(fd);
    EXPECT_EQ(contents(root_ + "/victim"), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((d + "/phyrelayd.prom").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(contents(d + "/phyrelayd.prom"), "phyrelay_up 1\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file left behind";
}

}  // namespace
