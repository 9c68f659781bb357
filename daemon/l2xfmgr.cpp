// SPDX-License-Identifier: ISC
// Firmware transfer manager: downloads the DSP image to a chip in 1400-byte
// frames, paced 500 microseconds apart, either to a chip in windows of 32
// frames that it acknowledges, or to an address in one go.
#include "l2xfmgr.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>  // std::lock_guard
#include <optional>

#include "assert_report.h"
#include "byte_order.h"
#include "chip_sources.h"
#include "inbox.h"
#include "linkmgr.h"
#include "log.h"
#include "rxloop.h"
#include "frame_sender.h"
#include "fw_inventory.h"
#include "l2xfmgr_internal.h"
#include "pacer.h"
#include "posix_mutex.h"

namespace {

constexpr const char* DEFAULT_FW_PATH = "/lib/modules/dsp_vtx4410qa/vm.img";
constexpr MacAddr DEFAULT_FW_DEST{0x01, 0x10, 0xec, 0x00, 0x00, 0x01};
constexpr std::size_t SEQ_LEN = 4;
constexpr std::size_t FRAME_START = CHIP_HEADER_LEN + SEQ_LEN;  // ChipHeader and sequence

std::array<char, 64> fw_path{};
// Whose rights fw_path is opened with: the client that named it, so that
// the chips' later downloads reach no more than that client could read.
ClientCreds fw_path_owner = ClientCreds::root();
MacAddr fw_dest_mac = DEFAULT_FW_DEST;
int fw_target = 0;
std::uint32_t fw_seq = 0;
std::int32_t pos_curr = 0;
std::int32_t pos_next = 0;
bool fw_resume = false;

// The file a transfer started from; each later call opens the path again
// and must find the same one.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool operator==(const FileId&) const = default;
};
FileId transfer_file;

// The transfer state belongs to one call at a time: the API worker and this
// manager's worker both make them.
PosixMutex transfer_lock;
// Clients' calls waiting for transfer_lock. The API worker serves one
// request at a time, so a chip's download in this manager's worker (a whole
// image in one call) gives way to them between two frames.
std::atomic<unsigned> clients_waiting{0};
// Signalled, under transfer_lock, when a client has taken it. Not
// std::atomic's wait: its waiter pool would bring in the exception runtime
// that the daemon is built without.
pthread_cond_t client_holds_transfer = PTHREAD_COND_INITIALIZER;
// Counts the transfers put back to the start, so that a call that gave way
// can tell whether its transfer is still the one under way. Under the lock.
std::uint32_t transfer_serial = 0;
Inbox inbox{L2XFMGR_INBOX};
// Data frames start 500 microseconds apart, within one call.
Pacer pacer{std::chrono::microseconds(500)};
FirmwareAdmission admission;
// Each chip's downloads as code 16 reports them.
FirmwareInventory inventory;
// The inventory entry of the download under way, until it ends or its
// chip's link is lost; none for a chip beyond the link table. Under
// transfer_lock.
std::optional<std::size_t> download_entry;

// Back to the ChipHeader and sequence field, the Ethernet header's room in
// front, for the next chunk to be read behind them.
void rewind_frame(pktbuf* p) {
    p->data = p->tail = p->head;
    pktbuf_reserve(p, ETH_HEADER_LEN);
    pktbuf_put(p, FRAME_START);
}

int send_chunk_frame(pktbuf* p) {
    return fw_target < 0 ? send_frame(fw_dest_mac, p, 0) : send_to_chip(fw_target, p, 0);
}

// ---- the inventory: what the calls below note of each download ----

FirmwareMode mode_of(int chip) { return chip < 0 ? FirmwareMode::ADDRESS : FirmwareMode::CHIP; }

// Where a call to `chip` sends: the chip's learned address in chip mode,
// the requester's in address mode.
MacAddr destination_of(int chip) { return chip < 0 ? fw_dest_mac : link_info_by_chip(chip)->peer_mac(); }

// The inventory entry of a call to `chip`: the chip's own in chip mode; in
// address mode the chip's whose learned address is the destination, else
// the unknown-address entry.
std::optional<std::size_t> entry_of(int chip) {
    if (chip >= CHIP_COUNT) return std::nullopt;
    if (chip >= 0) return static_cast<std::size_t>(chip);
    constexpr MacAddr none{};
    for (int c = 0; fw_dest_mac != none && c < CHIP_COUNT; ++c)
        if (link_info_by_chip(c)->peer_mac() == fw_dest_mac) return static_cast<std::size_t>(c);
    return FIRMWARE_UNKNOWN_ADDRESS;
}

// The download under way ends `how`; later frames of its transfer change
// nothing.
void note_end(FirmwareOutcome how) {
    if (download_entry) inventory.end(*download_entry, how);
    download_entry.reset();
}

// A download to `chip` of `fsize` bytes of fw_path, whose header frame goes
// out next.
void note_start(int chip, std::uint32_t fsize) {
    // One that never ended (a read failed before its first frame) was put
    // back to the start.
    note_end(FirmwareOutcome::ABANDONED);
    download_entry = entry_of(chip);
    if (download_entry) inventory.start(*download_entry, mode_of(chip), destination_of(chip), fw_path.data(), fsize);
}

// A request to `chip` for the image `name` refused before any frame.
void note_refused(int chip, const char* name) {
    if (const auto entry = entry_of(chip)) inventory.refuse(*entry, mode_of(chip), destination_of(chip), name);
}

// A frame of the download went to `chip` (negative: to an address) with
// send result `result`, carrying `bytes` of the image from offset `at`.
void note_sent(int chip, int result, std::uint32_t at, std::span<const std::uint8_t> bytes) {
    if (result < 0) {
        // send_to_chip refuses a chip whose link is down; the transfer goes
        // on as ever, and the chip sends its request again once back.
        if (chip >= 0 && !chip_link_up(chip)) note_end(FirmwareOutcome::LINK_LOST);
        return;
    }
    if (download_entry) inventory.sent(*download_entry, at, bytes);
}

// How much a reset clears: sequence and positions only, or all the transfer's state.
enum class Reset { POSITIONS, ALL };

// Who makes a call: a client's gives way to nothing, the worker's to clients.
enum class Caller { CLIENT, WORKER };

// Puts the transfer back at the image's start; POSITIONS keeps fw_resume and the frame count.
void reset_transfer(Reset what = Reset::ALL) {
    fw_seq = 0;
    pos_curr = 0;
    pos_next = 0;
    if (what == Reset::POSITIONS) return;
    fw_resume = false;
    fw_frame_count.store(0, std::memory_order_relaxed);
    ++transfer_serial;
}

// Puts the transfer back at the image's start, its download ended `how`.
void end_download(FirmwareOutcome how) {
    note_end(how);
    reset_transfer();
}

// Keeps `path` as the image path, cut to what fw_path holds, with the rights
// of whoever named it.
void adopt_path(const char* path, const ClientCreds& owner) {
    fw_path.fill('\0');
    std::memcpy(fw_path.data(), path, strnlen(path, fw_path.size() - 1));
    fw_path_owner = owner;
}

// A call that could not start a transfer leaves no count of firmware frames
// behind: the next request would otherwise be taken for a second one and
// abandon the download it starts.
void not_started() {
    if (pos_curr == 0) fw_frame_count.store(0, std::memory_order_relaxed);
}

// How far opening the image got.
enum class Opened {
    NO,       // refused or missing: the call ends here
    UNSIZED,  // fstat failed: closed, and the call ends as for an empty image
    READY,    // open, with its size
};

// The image a call sends from.
struct Image {
    Opened state;
    int fd = -1;
    std::uint32_t size = 0;
    FileId id{};
};

// Refuses a client's path that is too long to keep or empty.
bool path_acceptable(const char* path) {
    const std::size_t length = strnlen(path, fw_path.size());
    if (length >= fw_path.size()) {
        // Cut, it would name another file.
        std::printf("l2xf:path too long, refused: %.63s...\n", path);
        return false;
    }
    if (length == 0) {
        std::puts("l2xf:empty path, refused");
        return false;
    }
    return true;
}

// Refuses, with its line, what is not a regular file of less than 2 GiB.
bool refused(const struct stat& st, const char* name) {
    // A device or a FIFO would stream for ever, and the transfer's positions
    // are signed 32-bit; such a path is not kept.
    if (S_ISREG(st.st_mode) && st.st_size <= INT32_MAX) return false;
    std::printf(S_ISREG(st.st_mode) ? "l2xf:image too large, refused: %s\n"
                                    : "l2xf:not a regular file, refused: %s\n",
                name);
    return true;
}

// Opens `name` with `who`'s rights, without blocking and without becoming a
// controlling terminal, only if it is a regular file by then; -1, with its
// line, otherwise.
int open_as(const ClientCreds& who, const char* name) {
    struct stat st {};
    int fd = -1;
    {
        const ActingAs acting(who);
        if (!acting.ok()) {
            std::printf("l2xf:cannot open as uid %u, refused: %s\n", static_cast<unsigned>(who.uid), name);
            return -1;
        }
        // A device is refused before its open can do anything.
        if (stat(name, &st) == 0 && refused(st, name)) return -1;
        fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    // Not kept: a client's typo must not stop every chip's own download.
    if (fd < 0) std::printf("l2xf:failed to open %s\n", name);
    return fd;
}

// Takes on a client's image path, abandoning a transfer that waits for its acknowledgement.
void adopt_client_path(const char* path, const ClientCreds& who) {
    adopt_path(path, who);
    if (pos_curr == 0) return;
    // The new request starts over at its own chip; going on would send its
    // image to the waiting transfer's chip.
    std::printf("l2xf:transfer to chip %d abandoned for a new request\n", fw_target);
    end_download(FirmwareOutcome::ABANDONED);
}

// Checks the path, opens and sizes the image, and takes on a client's path
// that names one. `who`: whose rights the path is opened with, the client's
// for its own path, fw_path_owner for the one in use; `chip`, where the
// call sends, for the inventory.
Image open_image(const char* path, const ClientCreds& who, int chip) {
    const char* name = path ? path : fw_path.data();
    if (path && !path_acceptable(path)) {
        note_refused(chip, name);
        return {Opened::NO};
    }
    const int fd = open_as(who, name);
    if (fd < 0) {
        not_started();
        note_refused(chip, name);
        return {Opened::NO};
    }
    // The size of the file that was opened, not of whatever the path names now.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        if (path) adopt_path(path, who);
        std::perror("l2xf:failed to fstat\n");
        close(fd);
        return {Opened::UNSIZED};
    }
    if (refused(st, name)) {
        close(fd);
        not_started();
        note_refused(chip, name);
        return {Opened::NO};
    }
    const FileId id{st.st_dev, st.st_ino, st.st_size};
    if (!path && pos_curr != 0 && id != transfer_file) {
        // Its windows would carry parts of two files.
        std::printf("l2xf:transfer to chip %d abandoned, the image changed: %s\n", fw_target, name);
        close(fd);
        end_download(FirmwareOutcome::REFUSED);
        return {Opened::NO};
    }
    if (path) adopt_client_path(path, who);
    return {Opened::READY, fd, static_cast<std::uint32_t>(st.st_size), id};
}

// Builds the header frame in `p`, sends it at a transfer's start, readies `p` for the chunks.
void send_header(pktbuf* p, int chip, std::uint32_t fsize) {
    pktbuf_reserve(p, ETH_HEADER_LEN);
    ChipHeader::host(MsgType::MSG_FIRMWARE)
        .write(std::span<std::uint8_t, CHIP_HEADER_LEN>(pktbuf_put(p, CHIP_HEADER_LEN), CHIP_HEADER_LEN));
    put_be32(pktbuf_put(p, SEQ_LEN), fw_seq);
    std::uint8_t* block = pktbuf_put(p, 8);
    block[0] = 0x11;
    block[1] = 0x00;
    block[2] = static_cast<std::uint8_t>(FW_CHUNK >> 8);
    block[3] = static_cast<std::uint8_t>(FW_CHUNK);
    put_be32(block + 4, fsize);
    if (pos_curr == 0) {
        note_start(chip, fsize);
        if (chip < 0) {
            send_frame(fw_dest_mac, p, 0);
        } else {
            fw_target = chip;
            note_sent(chip, send_to_chip(chip, p, 0), 0, {});
        }
    }
    rewind_frame(p);
}

// Positions the file for this call's frames; false when there is nothing to send.
bool seek_window(int fd, std::uint32_t fsize) {
    // Without an acknowledgement the last window goes again; with one, the
    // next window follows, unless the image was all sent: then the positions
    // go back to the start and the acknowledgement stays pending.
    if (!fw_resume) {
        lseek(fd, pos_next, SEEK_SET);
        return true;
    }
    log_verbose("l2xf:pos_curr:%d, fsize:%d\n", pos_curr, static_cast<int>(fsize));
    if (static_cast<std::uint32_t>(pos_curr) == fsize) {
        log_verbose("l2xf:pos_next:%d, pos_curr:%d\n", pos_next, static_cast<int>(fsize));
        reset_transfer(Reset::POSITIONS);
        return false;
    }
    pos_next = pos_curr;
    lseek(fd, pos_curr, SEEK_SET);
    fw_resume = false;
    return true;
}

// Abandons the transfer, saying so, once two type-3 frames other than acknowledgements came.
bool redownload_requested() {
    // The next wake-up starts over with the header frame.
    if (fw_frame_count.load(std::memory_order_relaxed) <= 1) return false;
    std::puts("Receive re-download request");
    end_download(FirmwareOutcome::ABANDONED);
    return true;
}

// Sends the `n` bytes read behind the headers as the next data frame and notes the file's position.
void send_data_frame(int fd, pktbuf* p, std::size_t n) {
    put_be32(p->data + CHIP_HEADER_LEN, ++fw_seq);
    const std::span<const std::uint8_t> bytes(pktbuf_put(p, n), n);
    pacer.sent();
    const int result = send_chunk_frame(p);
    pacer.done();
    pos_curr = static_cast<std::int32_t>(lseek(fd, 0, SEEK_CUR));
    // Within the pause that follows: the frame's bytes are still in place.
    note_sent(fw_target, result, static_cast<std::uint32_t>(pos_curr) - static_cast<std::uint32_t>(n), bytes);
    rewind_frame(p);
}

// Whether frame `k` ends a chip's window, which then waits for its acknowledgement.
bool window_ended(unsigned k) {
    if (k != FW_WINDOW || fw_target < 0) return false;
    std::fputs(">>", stdout);
    fw_seq = 0;
    log_verbose("l2xf:Wait for ack\n");
    return true;
}

// In the worker's call, between two frames: lets the clients' calls that
// wait have the transfer, and takes it back after them. False when one of
// them abandoned this call's transfer. transfer_lock is held again on return.
bool give_way(Caller caller) {
    if (caller != Caller::WORKER || clients_waiting.load(std::memory_order_acquire) == 0) return true;
    const std::uint32_t serial = transfer_serial;
    // A client's call starts the pacing afresh; this transfer's goes on.
    const Pacer paced = pacer;
    // A client counts itself off once it holds the lock: taken back earlier,
    // the lock could go to this thread again before the client had it. The
    // wait gives the lock up and takes it back only after the client's call.
    while (clients_waiting.load(std::memory_order_acquire) != 0)
        pthread_cond_wait(&client_holds_transfer, transfer_lock.native());
    if (transfer_serial != serial) return false;
    pacer = paced;
    admission.set_running(true);
    return true;
}

// Sends paced data frames until the image ends, a re-download is asked for or
// a window is full; false when a client's call abandoned the transfer meanwhile.
bool send_chunks(int fd, pktbuf* p, Caller caller) {
    for (std::uint8_t k = 1;; ++k) {
        const ssize_t n = read(fd, p->tail, std::min(FW_CHUNK, pktbuf_tailroom(p)));
        if (n <= 0 || redownload_requested()) return true;
        send_data_frame(fd, p, static_cast<std::size_t>(n));
        if (window_ended(k)) return true;
        if (!give_way(caller)) return false;
        pace_sleep();
    }
}

// Sends this call's frames from the open image and closes it; false when no
// buffer was free or a client's call abandoned the transfer meanwhile.
bool send_image(const Image& image, int chip, Caller caller) {
    log_verbose("l2xf: size is %u\n", image.size);
    pktbuf* p = pktbuf_get();
    if (!p) {
        std::puts("l2xf:no buffer, nothing sent");
        close(image.fd);
        not_started();
        return false;
    }
    send_header(p, chip, image.size);
    bool ours = true;
    if (seek_window(image.fd, image.size)) {
        ours = send_chunks(image.fd, p, caller);
        pktbuf_free(p);
        log_verbose("l2xf:fw transferred\n");
    } else {
        pktbuf_free(p);
    }
    close(image.fd);
    return ours;
}

// An image sent to its end leaves the transfer idle, after one more pause;
// its download ended `how`.
void end_if_complete(std::uint32_t fsize, FirmwareOutcome how) {
    if (static_cast<std::uint32_t>(pos_curr) != fsize) return;
    end_download(how);
    pace_sleep();
}

// Sends one window in chip mode, the rest of the image in address mode; transfer_lock held.
void transfer(Caller caller, int chip, const char* path, const ClientCreds& who) {
    log_verbose("l2xf:FW requested\n");
    const Image image = open_image(path, who, chip);
    if (image.state == Opened::NO) return;
    const bool sized = image.state == Opened::READY;
    // An image that cannot be sized ends as an empty one would: a download
    // that has sent nothing yet ends refused, else the request is.
    if (!sized && !(pos_curr == 0 && download_entry)) note_refused(chip, path ? path : fw_path.data());
    if (sized && pos_curr == 0) transfer_file = image.id;
    if (sized && !send_image(image, chip, caller)) return;
    end_if_complete(image.size, sized ? FirmwareOutcome::COMPLETED : FirmwareOutcome::REFUSED);
}

// The pause between frames is the point; the kernel's default 50 us of
// timer slack would only stretch it.
void paced_transfer(Caller caller, int chip, const char* path, const ClientCreds& who) {
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    pacer.reset();
    admission.set_running(true);
    transfer(caller, chip, path, who);
    admission.set_running(false);
    if (slack > 0) prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
}

void* thread_main(void*) {
    for (;;) {
        if (!inbox.wait()) continue;
        FirmwareWakeup wakeup;
        inbox.sweep([&](pktbuf* p) {
            admission.taken();
            classify_firmware_frame(p, wakeup);
        });
        firmware_wakeup(wakeup);
    }
}

}  // namespace

void set_pace_interval(std::chrono::nanoseconds interval) { pacer.set_interval(interval); }

void pace_sleep() {
    if (!pacer.wait()) std::puts("Nano sleep system call failed ");
}

int send_fw(int chip, const char* path) { return send_fw(chip, path, ClientCreds::root()); }

int send_fw(int chip, const char* path, const ClientCreds& client) {
    // Counted before the lock is taken, for a download under way in the
    // worker to see between two frames.
    clients_waiting.fetch_add(1, std::memory_order_acq_rel);
    const std::lock_guard hold(transfer_lock);
    clients_waiting.fetch_sub(1, std::memory_order_acq_rel);
    pthread_cond_broadcast(&client_holds_transfer);
    // The path in use keeps the rights of whoever named it.
    paced_transfer(Caller::CLIENT, chip, path, path ? client : fw_path_owner);
    return 0;
}

void classify_firmware_frame(pktbuf* p, FirmwareWakeup& wakeup) {
    const auto frame = pktbuf_bytes(p);
    if (!chip_may_request(frame)) {
        // The receive loop keeps these out; the image would go to a group,
        // which reaches every host on the link, or to no chip named.
        LinkInfo* info = link_info_by_chip(static_cast<int>(chip_bits(frame[FRAME_TYPE_OFFSET])));
        info->checked_frames.fetch_add(1, std::memory_order_relaxed);
        info->refused_frames.fetch_add(1, std::memory_order_relaxed);
    } else if (is_firmware_request(frame)) {
        log_verbose("l2xf:triggered\n");
        std::copy_n(frame.begin() + FRAME_SRC_OFFSET, MAC_LEN, wakeup.last_requester.begin());
        ++wakeup.requests;
    } else if (is_firmware_ack(frame)) {
        log_verbose("l2xf:Receive ack\n");
        wakeup.acknowledged = true;
    }
    pktbuf_free(p);
}

void firmware_wakeup(const FirmwareWakeup& wakeup) {
    const std::lock_guard hold(transfer_lock);
    if (wakeup.requests > 0) fw_dest_mac = wakeup.last_requester;
    if (wakeup.acknowledged) fw_resume = true;
    // A lone request switches to address mode; several leave the mode.
    if (wakeup.requests == 1) fw_target = -1;
    paced_transfer(Caller::WORKER, fw_target, nullptr, fw_path_owner);
}

void firmware_inventory(std::span<FirmwareEntry, FIRMWARE_ENTRIES> out) { inventory.read(out); }

FirmwareState firmware_state() {
    const std::lock_guard hold(transfer_lock);
    return {fw_target, fw_seq, pos_curr, pos_next, fw_resume, fw_dest_mac};
}

void l2xfmgr_reset(const char* path) {
    const std::lock_guard hold(transfer_lock);
    const char* p = path ? path : DEFAULT_FW_PATH;
    fw_path.fill('\0');
    std::memcpy(fw_path.data(), p, strnlen(p, fw_path.size() - 1));
    fw_path_owner = ClientCreds::root();
    transfer_file = {};
    fw_dest_mac = DEFAULT_FW_DEST;
    fw_target = 0;
    reset_transfer();
    download_entry.reset();
    inventory.clear();
}

int l2xfmgr_init() {
    fw_path.fill('\0');
    std::memcpy(fw_path.data(), DEFAULT_FW_PATH, std::strlen(DEFAULT_FW_PATH));
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
    return 0;
}

void l2xfmgr_enqueue(pktbuf* p) {
    if (!admission.admit()) {
        log_verbose("l2xf:transfer under way, frame dropped\n");
        pktbuf_free(p);
        return;
    }
    if (!inbox.post(p)) admission.taken();  // dropped by the inbox itself
}

bool FirmwareAdmission::admit() {
    if (running_.load(std::memory_order_relaxed) && waiting_.load(std::memory_order_relaxed) >= LIMIT) return false;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void FirmwareAdmission::taken() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
