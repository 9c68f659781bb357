// SPDX-License-Identifier: ISC
// The Wireshark dissector against a real exchange: the daemon and two
// simulated chips talk over the link, every frame on the chips' side is
// recorded into a pcap file, and tshark's decoding of it is checked field by
// field.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "client_message.h"
#include "harness.h"
#include "hex.h"

namespace e2e {
namespace {

using chipsim::Bytes;
constexpr const char* IMAGE = "/tmp/vm.img";
constexpr const char* CAPTURE = "/tmp/link.pcap";
constexpr const char* SCRIPT = "/tmp/phyrelay.lua";
// One acknowledged window of 32 chunks and a last chunk of 200 bytes.
constexpr std::size_t IMAGE_SIZE = 32 * 1400 + 200;

struct Captured {
    timespec at;
    Bytes frame;
};

// Every chip-link frame on one interface, both directions, with the time
// the kernel gave it.
class Recorder {
public:
    explicit Recorder(const char* if_name) {
        // Bound before it hears anything: no frame of another interface slips in.
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(::if_nametoindex(if_name));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Recorder() { stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool ok() const { return fd_ >= 0; }

    std::vector<Captured> stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return frames_;
    }

private:
    void run() {
        Bytes buffer(65536);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            if (n < static_cast<ssize_t>(ETH_HEADER_LEN) || buffer[12] != 0x88 || buffer[13] != 0x99) continue;
            Captured c{};
            ::clock_gettime(CLOCK_REALTIME, &c.at);
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
                if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS)
                    std::memcpy(&c.at, CMSG_DATA(cm), sizeof c.at);
            c.frame.assign(buffer.begin(), buffer.begin() + n);
            frames_.push_back(std::move(c));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Captured> frames_;  // the thread's until it is joined
};

// A classic libpcap file of Ethernet frames with nanosecond time stamps.
void write_pcap(const std::string& path, const std::vector<Captured>& frames) {
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
    put(std::uint32_t{0xa1b23c4d});  // nanosecond resolution, in this machine's byte order
    put(std::uint16_t{2});
    put(std::uint16_t{4});
    put(std::int32_t{0});
    put(std::uint32_t{0});
    put(std::uint32_t{65535});
    put(std::uint32_t{1});  // LINKTYPE_ETHERNET
    for (const auto& c : frames) {
        put(static_cast<std::uint32_t>(c.at.tv_sec));
        put(static_cast<std::uint32_t>(c.at.tv_nsec));
        put(static_cast<std::uint32_t>(c.frame.size()));
        put(static_cast<std::uint32_t>(c.frame.size()));
        out.write(reinterpret_cast<const char*>(c.frame.data()), static_cast<std::streamsize>(c.frame.size()));
    }
}

std::string hex(const Bytes& bytes) { return tools::format_hex(bytes); }

using Fields = std::map<std::string, std::string>;

// tshark's values of `fields` for every frame of the capture, in frame order.
std::vector<Fields> decode(const std::string& tshark, const std::vector<std::string>& fields, std::string& errors) {
    std::string command = tshark + " -n -2 -X lua_script:" + SCRIPT + " -r " + CAPTURE +
                          " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const auto& field : fields) command += " -e " + field;
    command += " 2>/tmp/tshark.err";
    std::vector<Fields> rows;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return rows;
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    errors = read_file("/tmp/tshark.err");
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Fields row;
        std::stringstream values(line);
        std::string value;
        for (const auto& field : fields) {
            std::getline(values, value, '\t');
            row[field] = value;
            value.clear();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

class Dissector : public ChipLinkTest {
protected:
    void SetUp() override {
        // Read before this test's /tmp hides a source tree that may lie there.
        script_ = read_file(dissector_source());
        tshark_ = find_program("tshark");
        if (!tshark_) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
        ASSERT_FALSE(script_.empty()) << "no dissector at " << dissector_source();
        ChipLinkTest::SetUp();
    }

    std::string script_;
    std::optional<std::string> tshark_;
};

TEST_F(Dissector, DecodesARealExchangeFieldByField) {
    write_file(SCRIPT, script_);
    Recorder recorder(CHIP_IF);
    ASSERT_TRUE(recorder.ok()) << std::strerror(errno);
    events = std::make_unique<EventListener>();
    start_chips({{0, CHIP0_MAC}, {2, CHIP2_MAC}});
    start_daemon();
    // Both chips answer the first heartbeat.
    ASSERT_TRUE(daemon->wait_for("partner is 2:0:0:0:0:10\n", 2 * TICK));
    ASSERT_TRUE(daemon->wait_for("partner is 2:0:0:0:0:12\n", 1s));

    // A line state of chip 2, acknowledged to chip 0.
    const auto is_event_ack = [](const Bytes& f) { return f.size() > 15 && f[14] == 0x22 && f[15] == 0x80; };
    ASSERT_TRUE(chips->send_line_state(2, 7));
    ASSERT_TRUE(chips->wait_for(is_event_ack, 3s));

    // An API request for chip 2, answered in three fragments, last first.
    chips->auto_answer(2, 3, 9);
    Bytes payload(112);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    const Bytes request = api_request({REQUEST_DIRECTION, 1, 2, 0x5a, 0x01020304}, payload);
    ApiClient client;
    ASSERT_TRUE(client.send(request));
    ASSERT_EQ(client.receive(), request);

    // The image in chip mode, one window acknowledged; then again in address
    // mode at the chip's request.
    Bytes image(IMAGE_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    write_file(IMAGE, std::string(image.begin(), image.end()));
    ASSERT_TRUE(client.send(firmware_request(2, IMAGE)));
    ASSERT_TRUE(chips->wait_firmware(2, [](const chipsim::FirmwareImage& i) { return i.complete(); }, 5s));
    ASSERT_TRUE(chips->request_firmware(2));
    ASSERT_TRUE(chips->wait_firmware(
        2, [](const chipsim::FirmwareImage& i) { return i.headers == 2 && i.complete(); }, 5s));

    // A debug-shell message for chip 2 and the DSP's debug output.
    const Bytes shell_message{'d', 'b', 2, 's', 't', 'a', 't', 'u', 's'};
    ShellClient shell;
    ASSERT_TRUE(shell.say(shell_message));
    ASSERT_TRUE(chips->wait_for([](const Bytes& f) { return f.size() > 14 && f[14] == 0x0a; }, 3s));
    ASSERT_TRUE(chips->send_debug_text(2, "dsp says hello"));

    // Two frames the daemon drops unread: one shorter than the chip header,
    // and debug output whose record claims more than the frame holds.
    Bytes short_frame = chipsim::build_frame(daemon_mac, CHIP2_MAC, 0x8899, {});
    short_frame.resize(ETH_HEADER_LEN + 1);
    ASSERT_TRUE(chips->send_raw(short_frame));
    ASSERT_TRUE(chips->send_frame(2, 11, 0, Bytes{0, 0, 0, 2, 0, 0, 0, 200, 'c', 'u', 't', 0}));

    // The second tick: heartbeats with sequence 1, and the chips' answers
    // behind them on the wire.
    ASSERT_TRUE(wait_heartbeats(2, 2 * TICK));
    std::this_thread::sleep_for(100ms);
    const std::vector<Captured> captured = recorder.stop();
    write_pcap(CAPTURE, captured);

    // The frames to look at, found in the recording by their bytes.
    const auto at = [&](const std::function<bool(const Bytes&)>& match, std::size_t from = 0) {
        for (std::size_t i = from; i < captured.size(); ++i)
            if (match(captured[i].frame)) return i;
        ADD_FAILURE() << "a frame is missing from the recording";
        return captured.size();
    };
    const auto head = [](std::uint8_t b14, std::uint8_t b15) {
        return [=](const Bytes& f) { return f.size() >= 20 && f[14] == b14 && f[15] == b15; };
    };
    // A host's firmware data frame: sequence number, then the chunk.
    const auto firmware = [](std::uint8_t seq, std::size_t data_length) {
        return [=](const Bytes& f) {
            return f.size() == 24 + data_length && f[14] == 0x03 && f[15] == 0 && f[20] == 0 && f[21] == 0 &&
                   f[22] == 0 && f[23] == seq;
        };
    };
    const std::size_t beat0 = at(head(0x01, 0x80));
    const std::size_t beat1 = at(head(0x01, 0x81));
    const std::size_t answer2 = at(head(0x25, 9));
    const std::size_t answer1 = at(head(0x25, 9), answer2 + 1);
    const std::size_t answer0 = at(head(0x25, 9), answer1 + 1);
    const std::size_t fw_header = at([](const Bytes& f) { return f.size() >= 32 && f[14] == 0x03 && f[24] == 0x11; });
    const std::size_t fw_ack = at(head(0x23, 0x00), fw_header);
    const std::size_t fw_request = at(head(0x23, 0x80));
    const std::size_t debug_output = at([](const Bytes& f) { return f.size() > 27 && f[14] == 0x2b && f[27] == 15; });
    const std::size_t bad_output = at([](const Bytes& f) { return f.size() > 27 && f[14] == 0x2b && f[27] == 200; });
    const std::size_t beat1_answer = at(head(0x21, 0x01), beat1);
    const std::size_t event = at(head(0x22, 0x00));
    const std::size_t event_ack = at(is_event_ack);
    const std::size_t forwarded = at(head(0x04, 0x00));
    const std::size_t fw_data32 = at(firmware(32, 1400), fw_header);
    const std::size_t fw_resumed = at(firmware(1, 200), fw_ack);
    const std::size_t fw_address_last = at(firmware(33, 200), fw_request);
    const std::size_t debug_request = at(head(0x0a, 0x00));
    const std::size_t short_one = at([](const Bytes& f) { return f.size() == ETH_HEADER_LEN + 1; });
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto number = [](std::size_t index) { return std::to_string(index + 1); };

    const struct {
        const char* what;
        std::size_t index;
        Fields expected;
    } rows[] = {
        {"host heartbeat 0", beat0,
         {{"phyrelay.type", "1"}, {"phyrelay.chip", "0"}, {"phyrelay.direction", "1"},
          {"phyrelay.heartbeat.host", "1"}, {"phyrelay.heartbeat.seq", "0"}}},
        {"host heartbeat 1", beat1,
         {{"phyrelay.type", "1"}, {"phyrelay.chip", "0"}, {"phyrelay.direction", "1"},
          {"phyrelay.heartbeat.host", "1"}, {"phyrelay.heartbeat.seq", "1"}}},
        {"chip 2's answer to heartbeat 1", beat1_answer,
         {{"phyrelay.type", "1"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"},
          {"phyrelay.heartbeat.host", "0"}, {"phyrelay.heartbeat.seq", "1"}}},
        {"line state", event,
         {{"phyrelay.type", "2"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"}, {"phyrelay.event.ack", "0"},
          {"phyrelay.event.text", "7"}, {"phyrelay.event.state", "7"}, {"phyrelay.event.announced", "3"}}},
        {"its acknowledgement", event_ack,
         {{"phyrelay.type", "2"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "1"}, {"phyrelay.event.ack", "1"},
          {"phyrelay.event.text", "7"}, {"phyrelay.event.state", "7"}}},
        {"API request", forwarded,
         {{"phyrelay.type", "4"}, {"phyrelay.chip", "0"}, {"phyrelay.direction", "1"},
          {"phyrelay.api.direction", "1"}, {"phyrelay.api.kind", "1"}, {"phyrelay.api.chip", "2"},
          {"phyrelay.api.byte3", "0x5a"}, {"phyrelay.api.code", "16909060"}, {"phyrelay.api.length", "120"},
          {"phyrelay.api.payload", hex(payload)}, {"phyrelay.tlv.tag", "0"}, {"phyrelay.tlv.length", "0"}}},
        {"answer fragment 2", answer2,
         {{"phyrelay.type", "5"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"}, {"phyrelay.answer.id", "9"},
          {"phyrelay.answer.frag_index", "2"}, {"phyrelay.answer.frag_last", "2"},
          {"phyrelay.answer.reassembled_in", number(answer0)}}},
        {"answer fragment 1", answer1,
         {{"phyrelay.answer.id", "9"}, {"phyrelay.answer.frag_index", "1"}, {"phyrelay.answer.frag_last", "2"},
          {"phyrelay.answer.reassembled_in", number(answer0)}}},
        {"answer fragment 0, completing", answer0,
         {{"phyrelay.answer.id", "9"}, {"phyrelay.answer.frag_index", "0"}, {"phyrelay.answer.frag_last", "2"},
          {"phyrelay.answer.reassembled_in", ""}, {"phyrelay.answer.fragment_count", "3"},
          {"phyrelay.answer.fragment", number(answer0) + "," + number(answer1) + "," + number(answer2)},
          {"phyrelay.answer.reassembled_length", "120"}, {"phyrelay.answer.reassembled", hex(request)},
          {"_ws.expert.message", "Answer reassembled"}}},
        {"firmware header", fw_header,
         {{"phyrelay.type", "3"}, {"phyrelay.chip", "0"}, {"phyrelay.direction", "1"}, {"phyrelay.fw.kind", "1"},
          {"phyrelay.fw.seq", "0"}, {"phyrelay.fw.chunk_size", "1400"},
          {"phyrelay.fw.image_size", std::to_string(IMAGE_SIZE)}}},
        {"firmware data 32", fw_data32,
         {{"phyrelay.direction", "1"}, {"phyrelay.fw.kind", "2"}, {"phyrelay.fw.seq", "32"},
          {"phyrelay.fw.data_length", "1400"}}},
        {"firmware acknowledgement", fw_ack,
         {{"phyrelay.type", "3"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"}, {"phyrelay.fw.kind", "4"},
          {"phyrelay.fw.status", "0x00"}}},
        {"firmware data after the acknowledgement", fw_resumed,
         {{"phyrelay.direction", "1"}, {"phyrelay.fw.kind", "2"}, {"phyrelay.fw.seq", "1"},
          {"phyrelay.fw.data_length", "200"}}},
        {"firmware request", fw_request,
         {{"phyrelay.type", "3"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"}, {"phyrelay.fw.kind", "3"},
          {"phyrelay.fw.request", "1"}}},
        {"address-mode data 33", fw_address_last,
         {{"phyrelay.direction", "1"}, {"phyrelay.fw.kind", "2"}, {"phyrelay.fw.seq", "33"},
          {"phyrelay.fw.data_length", "200"}}},
        {"debug request", debug_request,
         {{"phyrelay.type", "10"}, {"phyrelay.chip", "0"}, {"phyrelay.direction", "1"},
          {"phyrelay.debug.chip", "2"}, {"phyrelay.debug.message", hex(shell_message)},
          {"phyrelay.tlv.tag", "0"}, {"phyrelay.tlv.length", "0"}}},
        {"debug output", debug_output,
         {{"phyrelay.type", "11"}, {"phyrelay.chip", "2"}, {"phyrelay.direction", "2"}, {"phyrelay.tlv.tag", "2,0"},
          {"phyrelay.tlv.length", "15,0"}, {"phyrelay.tlv.text", "dsp says hello"}}},
        {"short frame", short_one,
         {{"phyrelay.type", ""}, {"_ws.expert.message", "Frame shorter than the 6-byte chip header: 1 bytes"}}},
        {"debug output cut short", bad_output,
         {{"phyrelay.type", "11"}, {"phyrelay.tlv.tag", "2"}, {"phyrelay.tlv.length", "200"},
          {"_ws.expert.message", "TLV record reaches past the message: 200 bytes, 32 left"}}},
    };

    // A Lua error in the dissector would show as expert information too.
    std::vector<std::string> fields{"frame.number", "_ws.col.Protocol", "_ws.expert.message"};
    for (const auto& row : rows)
        for (const auto& [field, value] : row.expected)
            if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
    std::string errors;
    const std::vector<Fields> decoded = decode(*tshark_, fields, errors);
    ASSERT_EQ(decoded.size(), captured.size()) << errors;
    EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;

    // Every frame is ours and decodes without complaint, unless the table
    // says otherwise.
    std::map<std::size_t, const Fields*> expected_at;
    for (const auto& row : rows) expected_at[row.index] = &row.expected;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].at("_ws.col.Protocol"), "PHYRELAY") << "frame " << i + 1;
        const auto it = expected_at.find(i);
        if (it == expected_at.end() || !it->second->count("_ws.expert.message")) {
            EXPECT_EQ(decoded[i].at("_ws.expert.message"), "") << "frame " << i + 1;
        }
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ", frame " + number(row.index));
        for (const auto& [field, value] : row.expected) EXPECT_EQ(decoded[row.index].at(field), value) << field;
    }
}

}  // namespace
}  // namespace e2e
