// SPDX-License-Identifier: ISC
// Every site that an assertion report or a state-change line names: the
// source name, line and function it prints. The lines are fixed here, not
// taken from where the check now stands, so that editing a file never
// changes a report's text.
#pragma once

struct ReportSite {
    const char* source;    // as printed, without an extension
    unsigned line;
    const char* function;  // null where the line prints none
};

// The four start-up checks of a manager's inbox, in the manager's init
// function: the lock, the wake-up descriptor, the worker's creation and its
// detach.
struct InboxLines {
    unsigned lock;
    unsigned wakeup;
    unsigned thread;
    unsigned detach;
};

namespace report_site {

// Packet buffers (include/pktbuf.h).
inline constexpr ReportSite PKTBUF_TAILROOM{"../include/pktbuf", 26, "pktbuf_tailroom"};
inline constexpr ReportSite PKTBUF_DATALEN{"../include/pktbuf", 32, "pktbuf_datalen"};
inline constexpr ReportSite PKTBUF_PUT{"../include/pktbuf", 39, "pktbuf_put"};
inline constexpr ReportSite PKTBUF_RESERVE{"../include/pktbuf", 46, "pktbuf_reserve"};
inline constexpr ReportSite PKTBUF_PUSH{"../include/pktbuf", 52, "pktbuf_push"};
inline constexpr ReportSite PKTBUF_PULL{"../include/pktbuf", 58, "pktbuf_pull"};

// The managers' inboxes.
inline constexpr InboxLines LINKMGR_INBOX_LINES{392, 399, 402, 404};
inline constexpr InboxLines EVENTMGR_INBOX_LINES{464, 467, 470, 472};
inline constexpr InboxLines APIMGR_INBOX_LINES{375, 378, 399, 401};
inline constexpr InboxLines L2XFMGR_INBOX_LINES{324, 327, 330, 332};
inline constexpr InboxLines DBGMGR_INBOX_LINES{371, 374, 395, 397};

// The link manager.
inline constexpr ReportSite LINK_INFO_BY_CHIP{"linkmgr", 112, "link_info_by_chip"};
inline constexpr ReportSite ARM_TIMER_NOW{"linkmgr", 95, "arm_timer"};
inline constexpr ReportSite ARM_TIMER_SET{"linkmgr", 101, "arm_timer"};
inline constexpr ReportSite LINKMGR_TIMER{"linkmgr", 395, "linkmgr_init"};
inline constexpr ReportSite LINK_CHANGE_LINE{"linkmgr", 146, nullptr};

// The event manager's line-state change line.
inline constexpr ReportSite LINE_STATE_LINE{"eventmgr", 339, nullptr};

// The API manager.
inline constexpr ReportSite APIMGR_DOWN_WAKEUP{"apimgr", 372, "apimgr_init"};
inline constexpr ReportSite APIMGR_SOCKET{"apimgr", 382, "apimgr_init"};

// The debug manager.
inline constexpr ReportSite DBGMGR_SOCKET{"dbgmgr", 378, "dbgmgr_init"};

// The announcer's thread, printed under its source's earlier name.
inline constexpr ReportSite NOTIFIER_WAKEUP{"notifier", 115, "notifier_init"};
inline constexpr ReportSite NOTIFIER_THREAD{"notifier", 118, "notifier_init"};
inline constexpr ReportSite NOTIFIER_DETACH{"notifier", 120, "notifier_init"};

// A client's rights given back.
inline constexpr ReportSite CREDS_RESTORED{"client_creds", 104, "ActingAs::restore"};

}  // namespace report_site
