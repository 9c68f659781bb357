// SPDX-License-Identifier: ISC
// The announcements waiting for the program.
#include "watch_exec_queue.h"

#include <algorithm>

#include "announced_values.h"

namespace ctl {

void WaitingValues::push(int value) {
    if (values_.size() >= LIMIT) {
        drops_.add();
        const auto line_state = std::find_if_not(values_.begin(), values_.end(), is_link_value);
        if (line_state != values_.end()) {
            values_.erase(line_state);
        } else if (!is_link_value(value)) {
            return;
        } else {
            values_.pop_front();
        }
    }
    values_.push_back(value);
}

std::optional<int> WaitingValues::pop() {
    if (values_.empty()) return std::nullopt;
    const int value = values_.front();
    values_.pop_front();
    return value;
}

std::optional<std::uint64_t> WaitingValues::report_due(Clock::time_point now) {
    const std::uint32_t n = drops_.due(now);
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<WaitingValues::Clock::time_point> WaitingValues::next_report() const { return drops_.next_due(); }

}  // namespace ctl
