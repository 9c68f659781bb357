#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Writes the fuzz targets' seed corpora into corpus/<target>/ beside this
script. Each seed is an input in its target's own little language (see the
comment above each target's LLVMFuzzerTestOneInput). Run it again after
changing a target's input format; it replaces every seed it writes."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def tlv(tag, value):
    return struct.pack(">II", tag, len(value)) + value


OWN = bytes.fromhex("020000000001")
CHIP0 = bytes.fromhex("020000000010")


def eth(src, rest):
    return OWN + src + b"\x88\x99" + rest


def pad60(frame):
    return frame + bytes(max(0, 60 - len(frame)))


def api(kind, chip=0, code=0, payload=b""):
    return bytes([1, kind, chip, 0]) + struct.pack("<I", code) + payload


# ---- fuzz_tlv: a TLV message as it is

write("fuzz_tlv", "text-and-end", tlv(2, b"hello\0") + tlv(0, b""))
write("fuzz_tlv", "three-tags", tlv(1, b"a") + tlv(2, b"bc") + tlv(0, b"") + tlv(7, b"x"))
write("fuzz_tlv", "record-past-end", struct.pack(">II", 2, 100) + b"short")
write("fuzz_tlv", "header-cut", tlv(2, b"ok") + b"\0\0\0")
write("fuzz_tlv", "huge-length", struct.pack(">II", 2, 0xFFFFFFFF) + b"x")

# ---- fuzz_receive: a whole frame as the socket gives it

write("fuzz_receive", "heartbeat", pad60(eth(CHIP0, bytes([0x01, 0, 0, 0, 0, 0]))))
write("fuzz_receive", "firmware-ack", pad60(eth(CHIP0, bytes([0x03, 0, 0, 0, 0, 0]))))
write("fuzz_receive", "headers-only", eth(CHIP0, bytes([0x32, 0, 0, 0, 0, 0])))
write("fuzz_receive", "one-short", eth(CHIP0, bytes([0x32, 0, 0, 0, 0])))
write("fuzz_receive", "full-size", eth(CHIP0, bytes([0x35]) + bytes(1499)))

# ---- fuzz_chip_frames: an action byte (heartbeat, routed, tick), then a frame;
# the links stay up from one input to the next, so the seeds build on each other

write("fuzz_chip_frames", "0-heartbeat", [0] + list(pad60(eth(CHIP0, bytes([0x01, 0, 0, 0, 0, 0])))))
write("fuzz_chip_frames", "1-event", [3] + list(pad60(eth(CHIP0, bytes([0x02, 0, 0, 0, 0, 0]) + b"7"))))
write("fuzz_chip_frames", "2-api-answer", [4] + list(pad60(eth(CHIP0, bytes([0x05, 1, 0, 0, 0, 0]) + b"ans"))))
write("fuzz_chip_frames", "3-debug-output",
      [5] + list(eth(CHIP0, bytes([0x0b, 0, 0, 0, 0, 0]) + tlv(2, b"dsp says\0") + tlv(0, b""))))
write("fuzz_chip_frames", "4-own-heartbeat", [1] + list(pad60(eth(CHIP0, bytes([0x01, 0x83, 0, 0, 0, 0])))))
write("fuzz_chip_frames", "5-tick", [7])
write("fuzz_chip_frames", "6-stranger", [6] + list(pad60(eth(bytes(6), bytes([0x02, 0, 0, 0, 0, 0]) + b"1"))))

# ---- fuzz_api: even first byte a client message, odd a chip's answer at its ChipHeader

write("fuzz_api", "status", [0] + list(api(0, code=0)))
write("fuzz_api", "capture-toggle", [0] + list(api(0, code=3)))
write("fuzz_api", "unknown-code", [0] + list(api(0, code=77)))
write("fuzz_api", "short-request", [0, 1, 0, 0])
write("fuzz_api", "to-chip", [0] + list(api(1, chip=2, payload=b"\xaa\xbb")))
write("fuzz_api", "firmware-missing", [0] + list(api(3, payload=b"\0\0\0\0/nonexistent/vm.img\0")))
write("fuzz_api", "firmware-no-path", [0] + list(api(3)))
write("fuzz_api", "answer-single", [1, 0x05, 1, 0, 0, 0, 0] + list(b"whole"))
write("fuzz_api", "answer-fragments",
      [1, 0x05, 2, 0, 1, 0, 1] + list(b"B") + [1, 0x05, 2, 0, 0, 0, 1] + list(b"A"))
write("fuzz_api", "answer-index-511", [1, 0x05, 3, 1, 0xff, 1, 0xff] + list(b"x"))
write("fuzz_api", "answer-index-512", [1, 0x05, 3, 2, 0, 0, 1] + list(b"x"))

# ---- fuzz_firmware: [path in use][links up], then ops:
# 0 frame [source][byte 15][byte 24][length], 1 wake-up, 2 send_fw [chip][path], 3 link [chip]
EMPTY, ONE, CHUNK, CHUNK1, SMALL, WINDOW, BIG, FIFO, ZERO, DIR, MISSING, NOPATH, LONG, NULL = range(14)


def fw_frame(source, b15, b24, n=20):
    return [0, source, b15, b24, n]


def fw_wake():
    return [1]


def fw_send(chip, path):
    return [2, chip, path]


ACK0 = fw_frame(0, 0x00, 0x00)
REQ = fw_frame(4, 0x80, 0x55)
write("fuzz_firmware", "chip-mode-windows",
      [BIG, 0x01] + fw_send(0, BIG) + ACK0 + fw_wake() + ACK0 + fw_wake() + ACK0 + fw_wake() + fw_wake())
write("fuzz_firmware", "chip-mode-resend", [WINDOW, 0x01] + fw_send(0, WINDOW) + fw_wake() + fw_wake() + ACK0 + fw_wake())
write("fuzz_firmware", "address-mode", [SMALL, 0x00] + REQ + fw_wake() + REQ + fw_wake())
write("fuzz_firmware", "address-mode-empty", [EMPTY, 0x00] + REQ + fw_wake())
write("fuzz_firmware", "address-mode-big", [BIG, 0x00] + REQ + fw_wake())
write("fuzz_firmware", "refused-paths",
      [SMALL, 0x01] + fw_send(0, FIFO) + fw_send(0, ZERO) + fw_send(0, DIR) + fw_send(0, NOPATH)
      + fw_send(0, LONG) + REQ + fw_wake())
write("fuzz_firmware", "missing-then-image",
      [SMALL, 0x01] + fw_send(0, MISSING) + fw_wake() + fw_send(0, CHUNK1) + ACK0 + fw_wake())
write("fuzz_firmware", "redownload-request",
      [BIG, 0x01] + fw_send(0, BIG) + REQ + fw_frame(5, 0x80, 0) + fw_wake() + fw_wake())
write("fuzz_firmware", "chip-down-then-up",
      [BIG, 0x00] + fw_send(1, BIG) + [3, 1] + fw_wake() + fw_frame(1, 0, 0) + fw_wake())
write("fuzz_firmware", "new-client-call-mid-transfer",
      [BIG, 0x03] + fw_send(0, BIG) + fw_send(1, SMALL) + fw_send(4, ONE) + fw_send(0, NULL))
write("fuzz_firmware", "other-reports", [CHUNK, 0x01] + fw_frame(0, 0x81, 1) + fw_frame(2, 0x00, 9, 10) + fw_wake())

# ---- fuzz_debug_client: [links up], then ops:
# 0-3 message [length][bytes], 4 message with the pool empty, 5-6 link [chip], 7 client leaves


def dbg_msg(m, op=0):
    return [op, len(m)] + list(m)


write("fuzz_debug_client", "to-each-chip",
      [0x0f] + dbg_msg(b"\x01\x00\x00cmd") + dbg_msg(b"\x01\x00\x03cmd") + dbg_msg(b"\x01\x00\x04cmd"))
write("fuzz_debug_client", "short-and-empty", [0x01] + dbg_msg(b"\x01\x00") + dbg_msg(b"") + dbg_msg(b"\x00\x00\x00"))
write("fuzz_debug_client", "longest", [0x01, 0, 0xff] + [0, 0, 0] + [0x41] * 1649)
write("fuzz_debug_client", "link-down", [0x01] + [5, 0] + dbg_msg(b"\x00\x00\x00down") + [5, 0] + dbg_msg(b"\x00\x00\x00up"))
write("fuzz_debug_client", "no-buffer", [0x01] + dbg_msg(b"\x00\x00\x00dropped", op=4) + dbg_msg(b"\x00\x00\x00next"))
write("fuzz_debug_client", "client-leaves", [0x01] + [7] + dbg_msg(b"\x00\x00\x00again"))

# ---- fuzz_capture: [phase][beats][dbg99][dbg100][handshake offset][showtime offset], then ops:
# 0-2 output [form][length][text], 3 line state [0,1,3,2], 4-5 heartbeat reply, 6 link-up, 7 toggle
# form: bit 7 raw message; else bits 2-3 the end marks, bit 6 an end record


def out(text, form=0x40):
    return [0, form, len(text)] + list(text)


LONG_OUT = [0, 0x40, 0xff] + [0x2e] * 1652
write("fuzz_capture", "training-to-showtime",
      [0, 0, 0, 0, 0, 0] + [3, 1] + out(b"training") + [3, 2] + [4] + out(b"beat one") + [4]
      + out(b"dump EndOfDebug99", 0x44) + [4] + out(b"dump 100 ];", 0x48) + [4] + out(b"showtime"))
write("fuzz_capture", "handshake-ring-end", [1, 0, 0, 0, 255, 0] + LONG_OUT * 3)
write("fuzz_capture", "showtime-ring-end", [2, 5, 0, 0, 0, 255] + LONG_OUT * 3)
write("fuzz_capture", "near-ring-end", [1, 2, 0, 0, 200, 200] + out(b"x" * 100) * 4)
write("fuzz_capture", "raw-messages", [2, 3, 0, 0, 0, 0] + [0, 0x80, 12] + list(struct.pack(">II", 2, 999)) + [1, 2, 3, 4]
      + [0, 0x80, 0])
write("fuzz_capture", "dump-states", [2, 1, 2, 2, 0, 0] + out(b"EndOfDebug99") + out(b"];") + [7] + out(b"after toggle"))
write("fuzz_capture", "line-down-in-showtime", [2, 1, 0, 0, 0, 0] + [4, 3, 0, 4] + out(b"idle"))

# ---- fuzz_fragments: ops 0-6 answer [ctl][id][index | last << 3][(wide fields)][length][payload],
# 7 short frame [n], 8 clock [quarter seconds], 9 link-down [chip], 10 stale check, 11 client toggle,
# 12 a whole answer [chip][id][count][length][payload] in count * 2 + 2 fragments
# ctl: chip bits 0-1, 0x04 16-bit index, 0x08 16-bit last, 0x10 raw id, 0x20 long length


def frag(index, last, payload=b"p", chip=0, answer=1):
    return [0, chip, answer, index | last << 3, len(payload)] + list(payload)


write("fuzz_fragments", "in-order", frag(0, 2, b"a") + frag(1, 2, b"b") + frag(2, 2, b"c"))
write("fuzz_fragments", "out-of-order-replaced", frag(2, 2, b"c") + frag(0, 2, b"x") + frag(0, 2, b"a") + frag(1, 2, b"b"))
write("fuzz_fragments", "other-chip-starts-over", frag(0, 1, b"a") + frag(1, 1, b"b", chip=1) + frag(0, 1, b"c", chip=1))
write("fuzz_fragments", "single-drops-held", frag(0, 2, b"a") + frag(3, 0, b"single") + frag(1, 2) + frag(2, 2))
write("fuzz_fragments", "timeout", frag(0, 1, b"a") + [8, 20] + frag(1, 1, b"b") + frag(0, 1, b"a"))
write("fuzz_fragments", "just-in-time", frag(0, 1, b"a") + [8, 19] + frag(1, 1, b"b"))
write("fuzz_fragments", "stale-check", frag(0, 1, b"a", chip=2) + [8, 31] + [10] + frag(1, 1, b"b", chip=2))
write("fuzz_fragments", "link-down", frag(0, 1, b"a", chip=2) + [9, 2] + frag(1, 1, b"b", chip=2) + [9, 3])
write("fuzz_fragments", "wide-fields",
      [0, 0x04, 1, 0x08, 0x02, 0x00, 1, 0x41] + [0, 0x08, 1, 0x00, 0x02, 0x00, 1, 0x42]
      + [0, 0x0c, 1, 0x00, 0x00, 0x00, 0x01, 0xff, 1, 0x43] + [0, 0x04, 1, 0x08, 0x01, 0xff, 1, 0x44])
write("fuzz_fragments", "disconnected", [11] + frag(0, 1) + frag(1, 1) + [11] + frag(0, 0, b"seen"))
write("fuzz_fragments", "short-frames", [7, 0, 7, 5] + frag(0, 1) + [7, 3] + frag(1, 1))
write("fuzz_fragments", "whole-answer", [12, 1, 5, 19, 10] + list(b"0123456789") + [12, 2, 5, 255, 3] + list(b"abc"))
write("fuzz_fragments", "empty-single", frag(0, 0, b"") + frag(0, 1, b"") + frag(1, 1, b""))

# ---- fuzz_line_states: [chip 0 up], then ops: op % 8 == 7 link [chip]; else a report of
# chip (op bits 4-5): [form][fields][byte 1]; form bit 7 raw [length][bytes], else
# bit 0 white space [which], bit 1 sign [which], [n], bit 2 100 + n % 4, bit 3 n * 4321,
# otherwise n % 14, bit 4 a zero byte behind, bit 5 a letter or digit behind [which]


def state(n, chip=0):
    return [chip << 4, 0, n, 0]


def raw_state(text, chip=0):
    return [chip << 4, 0x80, len(text)] + list(text) + [0]


write("fuzz_line_states", "all-states",
      [1] + sum((state(n) for n in [1, 1, 7, 8, 4, 4, 11, 11, 0, 9, 10, 12, 13, 2, 5, 6, 6, 3]), [])
      + [0x04, 0x04, 0, 0] + [0x04, 0x04, 1, 0] + [0x04, 0x04, 2, 0])
write("fuzz_line_states", "signs-and-space",
      [1] + [0, 0x03, 1, 0, 7, 0] + [0, 0x03, 0, 1, 1, 0] + [0, 0x01, 5, 9, 0] + [0, 0x20, 7, 0, 0] + [0, 0x10, 10, 0])
write("fuzz_line_states", "large-numbers", [1] + [0, 0x08, 255, 0] + [0, 0x0a, 1, 200, 0] + raw_state(b"2147483648")
      + raw_state(b"-2147483649") + raw_state(b"0000000000001") + raw_state(b"99999999999999999999"))
write("fuzz_line_states", "raw-payloads", [1] + raw_state(b"") + raw_state(b"  \t12abc") + raw_state(b"+-1")
      + raw_state(b"\x007") + raw_state(b"11", chip=3))
write("fuzz_line_states", "chip-0-down", [1] + [7, 0] + state(1) + state(7, chip=1) + [7, 0] + state(0))
write("fuzz_line_states", "no-room-for-ack", [1, 0, 0x80, 0xff] + [0x31] * 1652 + [0])
write("fuzz_line_states", "links-of-others", [0] + [7, 1] + [7, 2] + state(7, chip=2) + [7, 1])

# ---- fuzz_command_line: the arguments, each ended by a zero byte


def argv(*args):
    return b"".join(a.encode("latin-1") + b"\0" for a in args)


write("fuzz_command_line", "interface", argv("-i", "eth1"))
write("fuzz_command_line", "interface-cut", argv("-ieth0123456789abcdefXYZ"))
write("fuzz_command_line", "ethertype", argv("-T", "0x88b5", "-T", "5ff", "-T", "zz"))
write("fuzz_command_line", "socket-path-cut", argv("-s", "/tmp/" + "p" * 80))
write("fuzz_command_line", "debug-verbose-sip", argv("-D", "-v", "-e", "1.2.3.4", "--sip=300.1.1.1"))
write("fuzz_command_line", "help-and-version", argv("-h", "-V"))
write("fuzz_command_line", "long-options", argv("--debug", "--verbose", "--timeout", "5", "--vers"))
write("fuzz_command_line", "invalid", argv("-x"))
write("fuzz_command_line", "missing-argument", argv("-i"))
write("fuzz_command_line", "end-of-options", argv("--", "-i", "x", "-s"))
write("fuzz_command_line", "empty-arguments", argv("", "-i", "", "-s", ""))

# ---- fuzz_daemon: ops 0-2 frame [source][length][bytes from the ChipHeader on],
# 3 the same frame [count * 2 + 1] times with its fragment index counting up
# [source][count][length][bytes], 4 tick, 5 API message [length][bytes],
# 6 debug message [length][bytes], 7 firmware wake-up, 8 clock [quarter seconds],
# 9 announcements, 10 API message with the pool empty [length][bytes];
# sources 0-3 the chips, 4-5 other stations


def d_frame(rest, source=0):
    return [0, source, len(rest)] + list(rest)


def d_api(m):
    return [5, len(m)] + list(m)


HB0 = d_frame(bytes([0x01, 0, 0, 0, 0, 0]))
HB1 = d_frame(bytes([0x11, 0, 0, 0, 0, 0]), source=1)
write("fuzz_daemon", "511-fragments-no-first",
      HB0 + [3, 0, 255, 10] + [0x05, 7, 0, 1, 0x01, 0xff] + list(b"frag") + d_api(api(0)) * 3
      + [8, 24] + d_api(api(0)) + d_api(api(0, code=3)) + [10, 8] + list(api(0)) + [10, 3, 1, 0, 0] + d_api(api(0)))
write("fuzz_daemon", "type-3-flood",
      HB0 + [3, 4, 100, 20] + [0x03, 0x80] + [0] * 18 + [7] + [3, 0, 255, 20] + [0x03, 0x00] + [0] * 18 + [7, 7])
write("fuzz_daemon", "line-states-no-listener",
      HB0 + sum((d_frame(bytes([0x02, 0, 0, 0, 0, 0]) + s) for s in [b"1", b"7", b"4", b"4", b"11", b"0"]), [])
      + [9] + [4] * 4 + [9])
write("fuzz_daemon", "firmware-paths",
      HB0 + d_api(api(3, payload=b"\0\0\0\0/dev/zero\0")) + d_api(api(3, payload=b"\0\0\0\0@fifo\0"))
      + d_api(api(3, payload=b"\0\0\0\0\0")) + d_api(api(3, payload=b"\0\0\0\0")) + d_api(api(3, payload=b"\0\0\0\0@missing"))
      + [7] + d_api(api(3, payload=b"\0\0\0\0@img\0")) + d_frame(bytes([0x03, 0] + [0] * 18)) + [7]
      + d_frame(bytes([0x03, 0x80] + [0] * 18), source=4) + [7])
write("fuzz_daemon", "capture-and-shell",
      HB0 + HB1 + d_api(api(0, code=3)) + [6, 8] + list(b"\x01\x00\x01ls -l") + d_frame(bytes([0x02, 0, 0, 0, 0, 0]) + b"1")
      + d_frame(bytes([0x0b, 0, 0, 0, 0, 0]) + tlv(2, b"training\0") + tlv(0, b""))
      + d_frame(bytes([0x02, 0, 0, 0, 0, 0]) + b"7") + HB0 + HB0 + HB0
      + d_frame(bytes([0x0b, 0, 0, 0, 0, 0]) + tlv(2, b"EndOfDebug99\0")) + HB0
      + d_frame(bytes([0x0b, 0, 0, 0, 0, 0]) + tlv(2, b"];\0")) + d_api(api(0, code=3)))
write("fuzz_daemon", "answer-then-link-down",
      HB0 + d_api(api(1, payload=b"q")) + d_frame(bytes([0x05, 3, 0, 0, 0, 1]) + b"half") + [4] * 4
      + d_frame(bytes([0x05, 3, 0, 1, 0, 1]) + b"rest") + HB0 + d_frame(bytes([0x05, 3, 0, 1, 0, 1]) + b"rest"))
write("fuzz_daemon", "strangers-and-short",
      d_frame(bytes([0x01, 0, 0, 0, 0, 0]), source=4) + d_frame(bytes([0x02, 0, 0]), source=0) + HB0
      + d_frame(bytes([0x02, 0, 0, 0, 0, 0]) + b"1", source=5) + d_api(b"\x01\x00") + [6, 0])


# ---- fuzz_client_records: what the daemon answers or announces, as it is
def chip_record(version, length, history=True, firmware=False):
    head = struct.pack("<IIII", version, 4, 1, 0x8899) + b"eth1".ljust(16, b"\0")
    entries = b"".join(struct.pack("<II", 1, i) + bytes.fromhex("02000000001%d" % i) + b"\0\0"
                       + struct.pack("<IIII", 10 * i, 5 * i, i, 0) for i in range(4))
    hist = b"".join(struct.pack("<IIIIIIII", [0xffffffff, 3, 1, 30][i], 60, 2 * i, i, i, 90, 0, 0)
                    for i in range(4)) if history else b""
    # The firmware inventory: chips 0-3 and the unknown-address entry, each
    # with another outcome; the last one's path fills its 64 bytes unended.
    fw = b"".join(struct.pack("<II", i, i % 2) + bytes.fromhex("02000000001%d" % i) + b"\0\0"
                  + struct.pack("<IIIIIIIIIIII", 1000 * i, 0xcbf43926, 700 * i, i, 250 * i, i, 1, 2, 3, 0, 0, 0)
                  + (b"/lib/%d.img" % i if i < 4 else b"x" * 64).ljust(64, b"\0")
                  for i in range(5)) if firmware else b""
    return (head + entries + hist + fw)[:length]


write("fuzz_client_records", "record-v2", chip_record(2, 288))
write("fuzz_client_records", "record-v1", chip_record(1, 160, history=False))
write("fuzz_client_records", "record-v2-cut", chip_record(2, 200))
write("fuzz_client_records", "record-v3-longer", chip_record(3, 288) + bytes(40))
write("fuzz_client_records", "record-v3", chip_record(3, 928, firmware=True))
write("fuzz_client_records", "announcement", b"21\n")
