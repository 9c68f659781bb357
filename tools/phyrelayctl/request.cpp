// SPDX-License-Identifier: ISC
// request and firmware: requests of other kinds than local ones, for a chip.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "hex.h"

namespace ctl {

namespace {

// The daemon's firmware transfer: chunks per frame, frames per window.
constexpr std::uint64_t FW_CHUNK = 1400;
constexpr std::uint64_t FW_WINDOW = 32;
constexpr std::uint64_t FW_SIZE_LIMIT = std::uint64_t{1} << 31;  // the daemon keeps positions in 31 bits
constexpr std::uint8_t DEFAULT_KIND = 1;

// What the daemon knows of the chip's link; nothing from an older daemon.
std::optional<bool> chip_link_up(ApiSession& daemon, unsigned chip) {
    const auto s = daemon.chip_status();
    if (!s) return std::nullopt;
    return s->chips[chip].link_up != 0;
}

}  // namespace

int run_request(const Options& o, Output& out) {
    const unsigned chip = parse_chip(o.operands[0]);
    const auto payload = tools::parse_hex(o.operands[1]);
    if (!payload) usage_error("not hexadecimal bytes: " + o.operands[1]);
    const std::uint8_t kind = o.kind.value_or(DEFAULT_KIND);
    if (kind == KIND_FIRMWARE) usage_error("kind 3 is a firmware request: use the firmware command");
    constexpr std::size_t room = LONGEST_CLIENT_MESSAGE - REQUEST_PAYLOAD_OFFSET;
    if (payload->size() > room)
        usage_error("a payload of " + std::to_string(payload->size()) + " bytes; the daemon takes " +
                    std::to_string(room) + " at most");

    // Sized once and copied into: g++ 12 takes an insert behind the zero
    // bytes for a write out of bounds.
    constexpr std::size_t gap = REQUEST_PAYLOAD_OFFSET - API_HEADER_LEN;
    Bytes body(gap + payload->size(), 0);
    std::copy(payload->begin(), payload->end(), body.begin() + gap);
    const Bytes request =
        api_request({REQUEST_DIRECTION, kind, static_cast<std::uint8_t>(chip), 0, o.code.value_or(0)}, body);

    ApiSession daemon(o.api_path, o.wait, o.daemon_user);
    std::string why_none = daemon.no_answer_text() + ": the daemon may be serving another client";
    if (kind != KIND_LOCAL) {
        // Asked first, so that a request for a chip that cannot answer is
        // not sent, and a missing answer is put down to the chip.
        const auto up = chip_link_up(daemon, chip);
        const std::string name = "chip " + std::to_string(chip);
        if (up && !*up) fail_no_answer(name + "'s link is down: the daemon sends it nothing, and no answer comes");
        why_none = up ? "no answer from " + name + " within " + std::to_string(o.wait.count()) + " ms"
                      : why_none + ", or " + name + "'s link may be down";
    }
    const Bytes answer = daemon.exchange(request, why_none);
    out.field("answer", "", Value::string(tools::format_hex(answer)));
    out.finish();
    return 0;
}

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
    const auto up = chip_link_up(daemon, chip);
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
