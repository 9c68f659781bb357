-- SPDX-License-Identifier: ISC
-- Wireshark dissector for phyrelayd's chip link: the raw Ethernet frames of
-- EtherType 0x8899 between the router's host processor and its DSP chips.
--
-- Installed into Wireshark's global Lua plugins folder; elsewhere load it with
--   tshark -X lua_script:phyrelay.lua -r capture.pcap -V
-- Every field is filterable under "phyrelay." (tshark -G fields lists them).
--
-- Each frame: Ethernet header, the 6-byte chip header (byte 0: type in bits
-- 0-3, chip in bits 4-5; byte 1 and bytes 2-5 mean something per type), then
-- the payload of the type. Multi-byte numbers are big-endian, except the
-- code of an API request, which the client writes in the host's order
-- (little-endian on the router).

local proto = Proto("phyrelay", "phyrelayd chip link")

local DEFAULT_ETHERTYPE = 0x8899
local CHIP_HEADER_LEN = 6
local TRAILER_LEN = 8        -- the empty TLV record behind a forwarded message
local API_HEADER_LEN = 8
local TLV_HEADER_LEN = 8
local FW_CHUNK = 1400
local FRAG_TABLE_SIZE = 512  -- the daemon's reassembly table: indexes 0-511
local ANSWER_TIMEOUT = 5     -- seconds without a fragment before the daemon gives up

local MSG_HEARTBEAT, MSG_DSL_EVENT, MSG_FIRMWARE = 1, 2, 3
local MSG_API_REQUEST, MSG_API_ANSWER = 4, 5
local MSG_DEBUG_REQUEST, MSG_DEBUG_OUTPUT = 10, 11

local TYPE_NAMES = {
    [MSG_HEARTBEAT] = "Heartbeat",
    [MSG_DSL_EVENT] = "DSL event",
    [MSG_FIRMWARE] = "Firmware",
    [MSG_API_REQUEST] = "API request",
    [MSG_API_ANSWER] = "API answer",
    [MSG_DEBUG_REQUEST] = "Debug request",
    [MSG_DEBUG_OUTPUT] = "Debug output",
}

local HOST_TO_CHIP, CHIP_TO_HOST = 1, 2
local DIRECTION_NAMES = { [HOST_TO_CHIP] = "host to chip", [CHIP_TO_HOST] = "chip to host" }

local KIND_NAMES = {}
for kind = 0, 255 do KIND_NAMES[kind] = "for the chip" end
KIND_NAMES[0] = "local request"
KIND_NAMES[3] = "firmware download"

local FW_HEADER, FW_DATA, FW_REQUEST, FW_ACK, FW_REPORT, FW_OTHER = 1, 2, 3, 4, 5, 6
local FW_KIND_NAMES = {
    [FW_HEADER] = "header",
    [FW_DATA] = "data",
    [FW_REQUEST] = "download request",
    [FW_ACK] = "acknowledgement",
    [FW_REPORT] = "report",
    [FW_OTHER] = "other",
}

-- What the daemon announces on its event socket for a reported line state;
-- states missing here are ignored by it.
local ANNOUNCED = {
    [0] = 0, [9] = 0, [10] = 0, [1] = 1, [2] = 2, [4] = 4, [5] = 5, [6] = 6,
    [7] = 3, [8] = 3, [11] = 30, [100] = 100, [101] = 101,
}

local f = {
    type = ProtoField.uint8("phyrelay.type", "Message type", base.DEC, TYPE_NAMES, 0x0f),
    chip = ProtoField.uint8("phyrelay.chip", "Chip", base.DEC, nil, 0x30),
    info = ProtoField.uint8("phyrelay.info", "Header byte 1", base.HEX),
    reserved = ProtoField.bytes("phyrelay.reserved", "Header bytes 2-5"),
    direction = ProtoField.uint8("phyrelay.direction", "Direction", base.DEC, DIRECTION_NAMES),

    hb_host = ProtoField.bool("phyrelay.heartbeat.host", "From the host", 8, nil, 0x80),
    hb_seq = ProtoField.uint8("phyrelay.heartbeat.seq", "Sequence", base.DEC, nil, 0x07),

    ev_ack = ProtoField.bool("phyrelay.event.ack", "Acknowledgement", 8, nil, 0x80),
    ev_text = ProtoField.string("phyrelay.event.text", "State text"),
    ev_state = ProtoField.int32("phyrelay.event.state", "Reported state"),
    ev_announced = ProtoField.uint32("phyrelay.event.announced", "Announced as"),

    api_direction = ProtoField.uint8("phyrelay.api.direction", "Client direction"),
    api_kind = ProtoField.uint8("phyrelay.api.kind", "Kind", base.DEC, KIND_NAMES),
    api_chip = ProtoField.uint8("phyrelay.api.chip", "Chip"),
    api_byte3 = ProtoField.uint8("phyrelay.api.byte3", "Byte 3", base.HEX),
    api_code = ProtoField.uint32("phyrelay.api.code", "Code"),
    api_payload = ProtoField.bytes("phyrelay.api.payload", "Payload"),
    api_length = ProtoField.uint32("phyrelay.api.length", "Client message length"),

    answer_id = ProtoField.uint8("phyrelay.answer.id", "Answer id"),
    frag_index = ProtoField.uint16("phyrelay.answer.frag_index", "Fragment index"),
    frag_last = ProtoField.uint16("phyrelay.answer.frag_last", "Last fragment index"),
    answer_payload = ProtoField.bytes("phyrelay.answer.payload", "Answer payload"),
    fragments = ProtoField.none("phyrelay.answer.fragments", "Fragments"),
    fragment = ProtoField.framenum("phyrelay.answer.fragment", "Fragment", base.NONE),
    fragment_count = ProtoField.uint16("phyrelay.answer.fragment_count", "Fragment count"),
    reassembled_in = ProtoField.framenum("phyrelay.answer.reassembled_in", "Reassembled in", base.NONE),
    reassembled_length = ProtoField.uint32("phyrelay.answer.reassembled_length", "Reassembled length"),
    reassembled = ProtoField.bytes("phyrelay.answer.reassembled", "Reassembled answer"),

    fw_kind = ProtoField.uint8("phyrelay.fw.kind", "Firmware frame", base.DEC, FW_KIND_NAMES),
    fw_request = ProtoField.bool("phyrelay.fw.request", "Request bit", 8, nil, 0x80),
    fw_seq = ProtoField.uint32("phyrelay.fw.seq", "Sequence"),
    fw_marker = ProtoField.uint8("phyrelay.fw.marker", "Header marker", base.HEX),
    fw_chunk_size = ProtoField.uint16("phyrelay.fw.chunk_size", "Chunk size"),
    fw_image_size = ProtoField.uint32("phyrelay.fw.image_size", "Image size"),
    fw_data = ProtoField.bytes("phyrelay.fw.data", "Image data"),
    fw_data_length = ProtoField.uint32("phyrelay.fw.data_length", "Image data length"),
    fw_status = ProtoField.uint8("phyrelay.fw.status", "Status", base.HEX),

    dbg_message = ProtoField.bytes("phyrelay.debug.message", "Shell message"),
    dbg_chip = ProtoField.uint8("phyrelay.debug.chip", "Chip"),

    trailer = ProtoField.none("phyrelay.trailer", "Trailer"),
    tlv = ProtoField.none("phyrelay.tlv", "TLV record"),
    tlv_tag = ProtoField.uint32("phyrelay.tlv.tag", "Tag"),
    tlv_length = ProtoField.uint32("phyrelay.tlv.length", "Length"),
    tlv_value = ProtoField.bytes("phyrelay.tlv.value", "Value"),
    tlv_text = ProtoField.string("phyrelay.tlv.text", "Text"),

    data = ProtoField.bytes("phyrelay.data", "Data"),
    padding = ProtoField.bytes("phyrelay.padding", "Padding"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
proto.fields = field_list

local e = {
    short = ProtoExpert.new("phyrelay.short", "Frame too short", expert.group.MALFORMED, expert.severity.ERROR),
    malformed = ProtoExpert.new("phyrelay.malformed", "Malformed message", expert.group.MALFORMED,
        expert.severity.ERROR),
    unknown_type = ProtoExpert.new("phyrelay.unknown_type", "Message type without receiver",
        expert.group.UNDECODED, expert.severity.WARN),
    fragment = ProtoExpert.new("phyrelay.fragment", "Fragment outside the daemon's table",
        expert.group.PROTOCOL, expert.severity.WARN),
    ignored = ProtoExpert.new("phyrelay.ignored", "Ignored by the daemon", expert.group.PROTOCOL,
        expert.severity.NOTE),
    reassembled = ProtoExpert.new("phyrelay.reassembled", "Answer reassembled", expert.group.REASSEMBLE,
        expert.severity.CHAT),
}
proto.experts = { e.short, e.malformed, e.unknown_type, e.fragment, e.ignored, e.reassembled }

proto.prefs.ethertype = Pref.uint("EtherType", DEFAULT_ETHERTYPE,
    "EtherType of the chip link in decimal, 34969 being 0x8899 (the daemon's option -T)")

-- State of one pass over a capture, filled on the first pass and read on
-- later ones (the GUI dissects frames again in any order).
local pending          -- "chip/answer_id" -> fragments held { frags = { [index] = {number, data} }, seen }
local completed        -- frame number -> the answer it completed { data, frames }
local reassembled_in   -- frame number of a fragment -> frame number that completed its answer
local host_macs, chip_macs
local fw_from_chip     -- frame number -> whether a firmware frame came from a chip

local function reset_state()
    pending, completed, reassembled_in = {}, {}, {}
    host_macs, chip_macs = {}, {}
    fw_from_chip = {}
end
reset_state()
proto.init = reset_state  -- at every capture file opened

-- ---- helpers ----

-- The Info column behind the message's name, built while the frame is
-- dissected: whether the chip is named depends on the direction found.
local summary = ""
local function note(text) summary = summary .. text end

local function bit(value, mask)
    return math.floor(value / mask) % 2 == 1
end

local function cstring_length(tvb, offset, limit)
    for i = offset, limit - 1 do
        if tvb(i, 1):uint() == 0 then return i - offset end
    end
    return limit - offset
end

local function add_padding(tree, tvb, offset)
    if offset < tvb:len() then tree:add(f.padding, tvb(offset)) end
end

-- A TLV message from `offset` up to `limit`: records of a 4-byte tag, a
-- 4-byte length and the value, ended by an empty record of tag 0. Returns
-- where the message ended, and the text of tag 2 if there is one.
local function dissect_tlv(tree, tvb, offset, limit)
    local text
    while true do
        if offset == limit then
            tree:add_proto_expert_info(e.malformed, "TLV message without its empty tag-0 record")
            return offset, text
        end
        if limit - offset < TLV_HEADER_LEN then
            local item = tree:add(f.data, tvb(offset, limit - offset))
            item:add_proto_expert_info(e.malformed, "TLV record shorter than its 8-byte header")
            return limit, text
        end
        local tag = tvb(offset, 4):uint()
        local length = tvb(offset + 4, 4):uint()
        local room = limit - offset - TLV_HEADER_LEN
        local shown = math.min(length, room)
        local rec = tree:add(f.tlv, tvb(offset, TLV_HEADER_LEN + shown))
        rec:append_text(string.format(": tag %u, %u bytes", tag, length))
        rec:add(f.tlv_tag, tvb(offset, 4))
        local length_item = rec:add(f.tlv_length, tvb(offset + 4, 4))
        if shown > 0 then
            local value = tvb(offset + TLV_HEADER_LEN, shown)
            rec:add(f.tlv_value, value)
            if tag == 2 then
                -- The text, without the zero byte a chip puts behind it.
                local n = cstring_length(tvb, offset + TLV_HEADER_LEN, offset + TLV_HEADER_LEN + shown)
                if n > 0 then
                    rec:add(f.tlv_text, tvb(offset + TLV_HEADER_LEN, n))
                    text = tvb(offset + TLV_HEADER_LEN, n):string()
                else
                    text = ""
                end
            end
        end
        if length > room then
            length_item:add_proto_expert_info(e.malformed,
                string.format("TLV record reaches past the message: %u bytes, %u left", length, room))
            return limit, text
        end
        offset = offset + TLV_HEADER_LEN + length
        if tag == 0 and length == 0 then return offset, text end
    end
end

-- A client message forwarded to a chip, with the 8-byte trailer behind it.
-- The trailer is taken as the frame's last 8 bytes: a frame padded on the
-- way to its 60-byte minimum shows the padding as part of the message.
local function split_forwarded(tree, tvb, minimum, what)
    local length = tvb:len() - CHIP_HEADER_LEN - TRAILER_LEN
    if length < minimum then
        tree:add_proto_expert_info(e.short, string.format(
            "%s shorter than its %u-byte message and the %u-byte trailer", what, minimum, TRAILER_LEN))
        if tvb:len() > CHIP_HEADER_LEN then tree:add(f.data, tvb(CHIP_HEADER_LEN)) end
        return nil
    end
    return length
end

local function dissect_trailer(tree, tvb)
    local at = tvb:len() - TRAILER_LEN
    local sub = tree:add(f.trailer, tvb(at, TRAILER_LEN))
    local ended = dissect_tlv(sub, tvb, at, tvb:len())
    if ended ~= tvb:len() or tvb(at, 4):uint() ~= 0 or tvb(at + 4, 4):uint() ~= 0 then
        sub:add_proto_expert_info(e.malformed, "Trailer is not the empty tag-0 record")
    end
end

-- ---- per type ----

local function dissect_heartbeat(tree, tvb, pinfo, info)
    local from_host = bit(info, 0x80)
    tree:add(f.hb_host, tvb(1, 1))
    tree:add(f.hb_seq, tvb(1, 1))
    tree:add(f.reserved, tvb(2, 4))
    add_padding(tree, tvb, CHIP_HEADER_LEN)
    note(string.format(", sequence %u", info % 8))
    return from_host and HOST_TO_CHIP or CHIP_TO_HOST
end

local function dissect_event(tree, tvb, pinfo, info)
    local ack = bit(info, 0x80)
    tree:add(f.ev_ack, tvb(1, 1))
    tree:add(f.reserved, tvb(2, 4))
    local len = tvb:len()
    local n = len > CHIP_HEADER_LEN and cstring_length(tvb, CHIP_HEADER_LEN, len) or 0
    local text = ""
    if n > 0 then
        text = tvb(CHIP_HEADER_LEN, n):string()
        tree:add(f.ev_text, tvb(CHIP_HEADER_LEN, n))
    end
    -- Read as the daemon reads it, with "%d": blanks, a sign, digits.
    local number = tonumber(text:match("^%s*([+-]?%d+)") or "")
    if number and number >= -2147483648 and number <= 2147483647 then
        tree:add(f.ev_state, number):set_generated()
        local announced = ANNOUNCED[number]
        if announced then
            tree:add(f.ev_announced, announced):set_generated()
        elseif not ack then
            tree:add_proto_expert_info(e.ignored, "State " .. number .. " is not announced")
        end
        note(string.format(", state %d", number))
    else
        tree:add_proto_expert_info(e.malformed, "No state number")
    end
    if ack then note(" (acknowledgement)") end
    add_padding(tree, tvb, CHIP_HEADER_LEN + math.min(n + 1, len - CHIP_HEADER_LEN))
    return ack and HOST_TO_CHIP or CHIP_TO_HOST
end

-- Whether a firmware frame is a chip's. The host's carry zero in byte 1, as
-- do a chip's reports; for those the sender's address decides, learned from
-- frames whose type gives their side away, and failing that the content: a
-- sequence number above 0 is data, 0 with the 0x11 marker a header.
local function firmware_from_chip(tvb, pinfo, info)
    if info ~= 0 then return true end
    local src = tostring(pinfo.dl_src)
    if host_macs[src] then return false end
    if chip_macs[src] then return true end
    local len = tvb:len()
    if len < CHIP_HEADER_LEN + 4 then return true end
    local seq = tvb(CHIP_HEADER_LEN, 4):uint()
    if seq > 0 then return false end
    return not (len >= CHIP_HEADER_LEN + 12 and tvb(CHIP_HEADER_LEN + 4, 1):uint() == 0x11)
end

local function dissect_firmware(tree, tvb, pinfo, info)
    local len = tvb:len()
    local from_chip = fw_from_chip[pinfo.number]
    if from_chip == nil then
        from_chip = firmware_from_chip(tvb, pinfo, info)
        if not pinfo.visited then fw_from_chip[pinfo.number] = from_chip end
    end
    tree:add(f.reserved, tvb(2, 4))

    if from_chip then
        local kind
        if bit(info, 0x80) then
            tree:add(f.fw_request, tvb(1, 1))
            kind = (info % 8 == 0) and FW_REQUEST or FW_OTHER
        elseif len > CHIP_HEADER_LEN + 4 then
            kind = tvb(CHIP_HEADER_LEN + 4, 1):uint() == 0 and FW_ACK or FW_REPORT
        else
            kind = FW_OTHER
        end
        tree:add(f.fw_kind, kind):set_generated()
        if kind == FW_ACK or kind == FW_REPORT then
            tree:add(f.fw_status, tvb(CHIP_HEADER_LEN + 4, 1))
            add_padding(tree, tvb, CHIP_HEADER_LEN + 5)
        elseif kind == FW_OTHER and not bit(info, 0x80) then
            tree:add_proto_expert_info(e.short, "Firmware report without its status byte")
        end
        note(", " .. FW_KIND_NAMES[kind])
        return CHIP_TO_HOST
    end

    if len < CHIP_HEADER_LEN + 4 then
        tree:add_proto_expert_info(e.short, "Firmware frame without its sequence number")
        return HOST_TO_CHIP
    end
    local seq = tvb(CHIP_HEADER_LEN, 4):uint()
    if seq == 0 then
        tree:add(f.fw_kind, FW_HEADER):set_generated()
        tree:add(f.fw_seq, tvb(CHIP_HEADER_LEN, 4))
        if len < CHIP_HEADER_LEN + 12 then
            tree:add_proto_expert_info(e.short, "Firmware header shorter than 12 bytes")
            return HOST_TO_CHIP
        end
        local marker = tree:add(f.fw_marker, tvb(CHIP_HEADER_LEN + 4, 1))
        if tvb(CHIP_HEADER_LEN + 4, 1):uint() ~= 0x11 then
            marker:add_proto_expert_info(e.malformed, "Header marker is not 0x11")
        end
        local chunk = tree:add(f.fw_chunk_size, tvb(CHIP_HEADER_LEN + 6, 2))
        if tvb(CHIP_HEADER_LEN + 6, 2):uint() ~= FW_CHUNK then
            chunk:add_proto_expert_info(e.malformed, "Chunk size is not " .. FW_CHUNK)
        end
        tree:add(f.fw_image_size, tvb(CHIP_HEADER_LEN + 8, 4))
        add_padding(tree, tvb, CHIP_HEADER_LEN + 12)
        note(string.format(", header: image of %u bytes in %u-byte chunks",
            tvb(CHIP_HEADER_LEN + 8, 4):uint(), tvb(CHIP_HEADER_LEN + 6, 2):uint()))
    else
        tree:add(f.fw_kind, FW_DATA):set_generated()
        tree:add(f.fw_seq, tvb(CHIP_HEADER_LEN, 4))
        local n = len - CHIP_HEADER_LEN - 4
        if n > 0 then tree:add(f.fw_data, tvb(CHIP_HEADER_LEN + 4, n)) end
        local item = tree:add(f.fw_data_length, n)
        item:set_generated()
        if n == 0 then
            item:add_proto_expert_info(e.short, "Firmware data frame without data")
        elseif n > FW_CHUNK then
            item:add_proto_expert_info(e.malformed, "More data than one " .. FW_CHUNK .. "-byte chunk")
        end
        note(string.format(", data %u: %u bytes", seq, n))
    end
    return HOST_TO_CHIP
end

local function dissect_api_request(tree, tvb, pinfo)
    tree:add(f.info, tvb(1, 1))
    tree:add(f.reserved, tvb(2, 4))
    local length = split_forwarded(tree, tvb, API_HEADER_LEN, "API request")
    if not length then return HOST_TO_CHIP end
    local at = CHIP_HEADER_LEN
    tree:add(f.api_length, length):set_generated()
    tree:add(f.api_direction, tvb(at, 1))
    tree:add(f.api_kind, tvb(at + 1, 1))
    tree:add(f.api_chip, tvb(at + 2, 1))
    tree:add(f.api_byte3, tvb(at + 3, 1))
    tree:add_le(f.api_code, tvb(at + 4, 4))
    if length > API_HEADER_LEN then tree:add(f.api_payload, tvb(at + API_HEADER_LEN, length - API_HEADER_LEN)) end
    dissect_trailer(tree, tvb)
    note(string.format(", kind %u for chip %u, code %u, %u bytes",
        tvb(at + 1, 1):uint(), tvb(at + 2, 1):uint(), tvb(at + 4, 4):le_uint(), length))
    return HOST_TO_CHIP
end

-- Fragmented answers. Wireshark 4.0 gives Lua no access to its reassembly
-- routines (only TCP's desegmentation), so the fragments are joined here:
-- on the first pass each fragment's payload is kept under its chip and
-- answer id until fragments 0 to frag_last are all there, joined in index
-- order as the daemon joins them (it holds one answer at a time; here
-- answers of several chips may interleave). Fragments 5 s old are dropped,
-- as the daemon drops them. The frame that completes the answer carries the
-- joined bytes, and later passes find the result by frame number.
local function reassemble(pinfo, tvb, chip, id, index, last)
    if pinfo.visited then return end
    local key = chip .. "/" .. id
    local held = pending[key]
    local now = pinfo.abs_ts
    if held and now - held.seen >= ANSWER_TIMEOUT then held = nil end
    if not held then
        held = { frags = {} }
        pending[key] = held
    end
    held.seen = now
    local payload = tvb:len() > CHIP_HEADER_LEN and tvb(CHIP_HEADER_LEN):bytes() or ByteArray.new()
    held.frags[index] = { number = pinfo.number, data = payload }
    for i = 0, last do
        if not held.frags[i] then return end
    end
    local data = ByteArray.new()
    local frames = {}
    for i = 0, last do
        data:append(held.frags[i].data)
        frames[#frames + 1] = held.frags[i].number
        reassembled_in[held.frags[i].number] = pinfo.number
    end
    completed[pinfo.number] = { data = data, frames = frames }
    pending[key] = nil  -- a later answer with this id starts afresh
end

local function dissect_api_answer(tree, tvb, pinfo, chip)
    local id = tvb(1, 1):uint()
    local index = tvb(2, 2):uint()
    local last = tvb(4, 2):uint()
    tree:add(f.answer_id, tvb(1, 1))
    local index_item = tree:add(f.frag_index, tvb(2, 2))
    local last_item = tree:add(f.frag_last, tvb(4, 2))
    local len = tvb:len()
    if len > CHIP_HEADER_LEN then tree:add(f.answer_payload, tvb(CHIP_HEADER_LEN)) end

    if last == 0 then
        note(string.format(", id %u, %u bytes", id, len - CHIP_HEADER_LEN))
        return CHIP_TO_HOST
    end
    note(string.format(", id %u, fragment %u of %u", id, index + 1, last + 1))
    index_item:append_text(string.format(" (fragment %u of %u)", index + 1, last + 1))
    if index >= FRAG_TABLE_SIZE or last >= FRAG_TABLE_SIZE then
        local item = index >= FRAG_TABLE_SIZE and index_item or last_item
        item:add_proto_expert_info(e.fragment, "Fragment index of 512 or more: not reassembled")
        return CHIP_TO_HOST
    end
    if index > last then
        index_item:add_proto_expert_info(e.fragment, "Fragment beyond the answer's last: released unsent")
    end

    reassemble(pinfo, tvb, chip, id, index, last)
    local done = completed[pinfo.number]
    if done then
        local sub = tree:add(f.fragments, tvb(0, 0))
        sub:set_text(string.format("%u fragments (%u bytes)", #done.frames, done.data:len()))
        for _, number in ipairs(done.frames) do sub:add(f.fragment, number):set_generated() end
        tree:add(f.fragment_count, #done.frames):set_generated()
        local item = tree:add(f.reassembled_length, done.data:len())
        item:set_generated()
        item:add_proto_expert_info(e.reassembled)
        if done.data:len() > 0 then
            local joined = done.data:tvb("Reassembled answer")
            tree:add(f.reassembled, joined())
        end
        note(string.format(", reassembled %u bytes", done.data:len()))
    elseif reassembled_in[pinfo.number] then
        tree:add(f.reassembled_in, reassembled_in[pinfo.number]):set_generated()
    end
    return CHIP_TO_HOST
end

local function dissect_debug_request(tree, tvb, pinfo)
    tree:add(f.info, tvb(1, 1))
    tree:add(f.reserved, tvb(2, 4))
    -- The daemon drops messages too short to name their chip in byte 2.
    local length = split_forwarded(tree, tvb, 3, "Debug request")
    if not length then return HOST_TO_CHIP end
    tree:add(f.dbg_message, tvb(CHIP_HEADER_LEN, length))
    tree:add(f.dbg_chip, tvb(CHIP_HEADER_LEN + 2, 1))
    dissect_trailer(tree, tvb)
    note(string.format(", %u bytes for chip %u", length, tvb(CHIP_HEADER_LEN + 2, 1):uint()))
    return HOST_TO_CHIP
end

local function dissect_debug_output(tree, tvb, pinfo)
    tree:add(f.info, tvb(1, 1))
    tree:add(f.reserved, tvb(2, 4))
    local ended, text = dissect_tlv(tree, tvb, CHIP_HEADER_LEN, tvb:len())
    add_padding(tree, tvb, ended)
    if text then
        note(": " .. text:gsub("[%c]", " "))
    else
        tree:add_proto_expert_info(e.malformed, "Debug output without a tag-2 text")
    end
    return CHIP_TO_HOST
end

-- ---- the frame ----

function proto.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "PHYRELAY"
    local root = tree:add(proto, tvb())
    if len < CHIP_HEADER_LEN then
        pinfo.cols.info = "Short frame"
        root:add_proto_expert_info(e.short,
            string.format("Frame shorter than the %u-byte chip header: %u bytes", CHIP_HEADER_LEN, len))
        if len > 0 then root:add(f.data, tvb()) end
        return len
    end

    local byte0 = tvb(0, 1):uint()
    local info = tvb(1, 1):uint()
    local msg_type = byte0 % 16
    local chip = math.floor(byte0 / 16) % 4
    local name = TYPE_NAMES[msg_type] or ("Type " .. msg_type)
    root:add(f.type, tvb(0, 1))
    root:add(f.chip, tvb(0, 1))

    summary = ""
    local direction
    if msg_type == MSG_HEARTBEAT then
        direction = dissect_heartbeat(root, tvb, pinfo, info)
    elseif msg_type == MSG_DSL_EVENT then
        direction = dissect_event(root, tvb, pinfo, info)
    elseif msg_type == MSG_FIRMWARE then
        direction = dissect_firmware(root, tvb, pinfo, info)
    elseif msg_type == MSG_API_REQUEST then
        direction = dissect_api_request(root, tvb, pinfo)
    elseif msg_type == MSG_API_ANSWER then
        direction = dissect_api_answer(root, tvb, pinfo, chip)
    elseif msg_type == MSG_DEBUG_REQUEST then
        direction = dissect_debug_request(root, tvb, pinfo)
    elseif msg_type == MSG_DEBUG_OUTPUT then
        direction = dissect_debug_output(root, tvb, pinfo)
    else
        root:add(f.info, tvb(1, 1))
        root:add(f.reserved, tvb(2, 4))
        if len > CHIP_HEADER_LEN then root:add(f.data, tvb(CHIP_HEADER_LEN)) end
        root:add_proto_expert_info(e.unknown_type, "Message type " .. msg_type .. " has no receiver")
    end

    -- The host leaves the chip bits clear (the address picks the chip), but
    -- for the acknowledgement of an event, which keeps the chip's.
    local label = name
    if direction ~= HOST_TO_CHIP or chip ~= 0 then label = string.format("%s, chip %u", name, chip) end
    if direction then label = label .. " (" .. DIRECTION_NAMES[direction] .. ")" end
    pinfo.cols.info = label .. summary
    root:append_text(", " .. label)

    if direction then
        root:add(f.direction, direction):set_generated()
        -- Addresses whose side the message type gives away tell the side of
        -- the firmware frames, whose type does not.
        if not pinfo.visited and msg_type ~= MSG_FIRMWARE then
            local src = tostring(pinfo.dl_src)
            if direction == HOST_TO_CHIP then host_macs[src] = true else chip_macs[src] = true end
        end
    end
    return len
end

-- Takes EtherType 0x8899 over from Wireshark's own entry (Realtek's RRCP),
-- which comes back when the preference moves the chip link elsewhere.
local ethertype_table = DissectorTable.get("ethertype")
local registered = proto.prefs.ethertype
local displaced = ethertype_table:get_dissector(registered)
ethertype_table:add(registered, proto)

function proto.prefs_changed()
    local wanted = proto.prefs.ethertype
    if wanted == registered then return end
    ethertype_table:remove(registered, proto)
    if displaced then ethertype_table:add(registered, displaced) end
    registered = wanted
    displaced = ethertype_table:get_dissector(registered)
    ethertype_table:add(registered, proto)
end
