// SPDX-License-Identifier: ISC
// request: a request of any kind but firmware for a chip, or a local one,
// and the answer as hex.
#include <algorithm>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "hex.h"

namespace ctl {

namespace {

constexpr std::uint8_t DEFAULT_KIND = 1;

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
        const auto up = daemon.chip_link_up(chip);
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

}  // namespace ctl
