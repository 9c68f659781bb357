// SPDX-License-Identifier: ISC
// firmware: an image checked here, then downloaded to a chip by the daemon.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"

namespace ctl {

namespace {

// The daemon's firmware transfer: chunks per frame, frames per window.
constexpr std::uint64_t FW_CHUNK = 1400;
constexpr std::uint64_t FW_WINDOW = 32;
constexpr std::uint64_t FW_SIZE_LIMIT = std::uint64_t{1} << 31;  // the daemon keeps positions in 31 bits

}  // namespace

int run_firmware(const Options& o, Output& out) {
    const unsigned chip = parse_chip(o.operands[0]);
    const std::string& path = o.operands[1];
    // The daemon opens the path itself, from its own working directory.
    if (path.empty() || path[0] != '/') usage_error("the firmware path must be absolute: " + path);
    if (path.size() >= FW_PATH_ROOM)
        usage_error("the firmware path must have at most " + std::to_string(FW_PATH_ROOM - 1) + " characters: " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("cannot use " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(path + " is not a regular file; the daemon refuses it");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= FW_SIZE_LIMIT) fail(path + " has 2 GiB or more; the daemon refuses it");

    ApiSession daemon(o.api_path, o.wait, o.daemon_user);
    const auto up = daemon.chip_link_up(chip);
    daemon.send(firmware_request(static_cast<std::uint8_t>(chip), path));
    // The daemon answers in order, and sends the first window before it
    // reads the next request: this answer says the download is under way.
    daemon.local(CODE_ACCEPT);

    const std::uint64_t frames = (size + FW_CHUNK - 1) / FW_CHUNK;
    const std::string name = "chip " + std::to_string(chip);
    out.field("chip", "chip", Value::number(chip));
    out.field("path", "path", Value::string(path));
    out.field("size", "size", Value::number(size));
    out.field("frames", "frames", Value::number(frames));
    out.field("windows", "windows", Value::number((frames + FW_WINDOW - 1) / FW_WINDOW));
    out.note("The daemon sends the image to " + name + " in windows of " + std::to_string(FW_WINDOW) +
             " frames of " + std::to_string(FW_CHUNK) +
             " bytes, each window after the chip has acknowledged the one before;");
    out.note("a download that a chip asks for later uses this path too.");
    if (up && !*up) out.note(name + "'s link is down: what the daemon sends it meanwhile is dropped.");
    out.finish();
    return 0;
}

}  // namespace ctl
