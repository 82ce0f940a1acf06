#!/usr/bin/env python3
"""The Fusion-MPT printers typed again: the code tables, the bit decoders,
the reply, request and scatter/gather dumps of a set of frames built here
with struct, written as C++ cases (frame bytes and the expected console
text) for tests/host/mpt_test.cc. Frame addresses print as {P+n}, the
frame's address plus n, which the test fills in."""
import argparse
import struct

IOC_STATUS = [
    (0x00, "Success"), (0x01, "IOC: Invalid Function"), (0x02, "IOC: Busy"),
    (0x03, "IOC: Invalid SGL"), (0x04, "IOC: Internal Error"), (0x05, "IOC: Reserved"),
    (0x06, "IOC: Insufficient Resources"), (0x07, "IOC: Invalid Field"),
    (0x08, "IOC: Invalid State"), (0x20, "Invalid Action"), (0x21, "Invalid Type"),
    (0x22, "Invalid Page"), (0x23, "Invalid Data"), (0x24, "No Defaults"),
    (0x25, "Can't Commit"), (0x40, "SCSI: Recoverd Error"), (0x41, "SCSI: Invalid Bus"),
    (0x42, "SCSI: Invalid Target ID"), (0x43, "SCSI: Device Not There"),
    (0x44, "SCSI: Data Overrun"), (0x45, "SCSI: Data Underrun"), (0x46, "SCSI: Data Error"),
    (0x47, "SCSI: Protocol Error"), (0x48, "SCSI: Task Terminated"),
    (0x49, "SCSI: Residual Mismatch"), (0x4A, "SCSI: Task Management Failed"),
    (0x4B, "SCSI: IOC Bus Reset"), (0x4C, "SCSI: External Bus Reset"),
    (0x60, "SCSI Target: Priority I/O"), (0x61, "SCSI Target: Invalid Port"),
    (0x62, "SCSI Target: Invalid IOC Index"), (0x63, "SCSI Target: Aborted"),
    (0x64, "SCSI Target: No Connection (Retryable)"), (0x65, "SCSI Target: No Connection"),
    (0x6A, "SCSI Target: Transfer Count Mismatch"), (0x66, "FC: Aborted"),
    (0x67, "FC: Recieve ID Invalid"), (0x68, "FC: Recieve DID Invalid"),
    (0x69, "FC: Node Logged Out"), (0x80, "LAN: Device Not Found"),
    (0x81, "LAN: Device Not Failure"), (0x82, "LAN: Transmit Error"),
    (0x83, "LAN: Transmit Aborted"), (0x84, "LAN: Recieve Error"),
    (0x85, "LAN: Recieve Aborted"), (0x86, "LAN: Partial Packet"), (0x87, "LAN: Canceled"),
]
FUNCTIONS = dict([
    (0x0, "SCSI IO Request"), (0x1, "SCSI Task Management"), (0x2, "IOC Init"),
    (0x3, "IOC Facts"), (0x4, "Config"), (0x5, "Port Facts"), (0x6, "Port Enable"),
    (0x7, "Event Notification"), (0x8, "Event Ack"), (0x9, "FW Download"),
    (0xA, "SCSI Target Command Buffer"), (0xB, "Target Assist"),
    (0xC, "Target Status Send"), (0xD, "Target Mode Abort")])
EVENTS = dict([
    (0x0, "None"), (0x1, "LogData"), (0x2, "State Change"), (0x3, "Unit Attention"),
    (0x4, "IOC Bus Reset"), (0x5, "External Bus Reset"), (0x6, "Rescan"),
    (0x7, "Link Status Change"), (0x8, "Loop State Change"), (0x9, "Logout"),
    (0xA, "EventChange")])
SCSI_STATUS = dict([
    (0x00, "OK"), (0x02, "Check Condition"), (0x04, "Check Condition Met"), (0x08, "Busy"),
    (0x10, "Intermidiate Condition"), (0x14, "Intermidiate Condition Met"),
    (0x18, "Reservation Conflict"), (0x22, "Command Terminated"), (0x28, "Queue Full")])
TM_TYPES = dict([(1, "Abort Task"), (2, "Abort Task Set"), (3, "Target Reset"),
                 (4, "Reset Bus"), (5, "Logical Unit Reset")])
SCSI_STATE = [(0x01, "AutoSense_Valid"), (0x02, "AutoSense_Failed"),
              (0x04, "No_SCSI_Status"), (0x08, "State_Terminated"),
              (0x10, "Repsonse_Info_Valid"), (0x20, "Queue Tag Rejected")]
DIAG = [(0x80, "DWE"), (0x40, "FLASH_Bad"), (0x08, "Offset"), (0x04, "Reset"),
        (0x02, "DisARM"), (0x01, "DME")]
WHO = {0: "No One", 1: "BIOS", 2: "ROM BIOS", 3: "PCI Peer", 4: "Host Driver",
       5: "Manufacturing"}
STATE = {0: "Reset", 1: "Ready", 2: "Running", 4: "Fault"}


def unknown(code):
    return "Unknown (0x%08x)" % (code & 0xffffffff)


def ioc_status(code):
    for v, t in IOC_STATUS:
        if v == code & 0x7fff:
            return t
    return unknown(code)


def look(table, code):
    return table.get(code, unknown(code))


def bits(table, word):
    s = "(0x%08x)" % word
    for v, t in table:
        if v & word:
            s += t + " "
    return s[:127]


def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def reply_hdr(m):
    return ("%s Reply @ {P+0}\n" % look(FUNCTIONS, m[3]) +
            "\tIOC Status    %s\n" % ioc_status(u16(m, 14)) +
            "\tIOCLogInfo    0x%08x\n" % u32(m, 16) +
            "\tMsgLength     0x%02x\n" % m[2] +
            "\tMsgFlags      0x%02x\n" % m[7] +
            "\tMsgContext    0x%08x\n" % u32(m, 8))


def print_reply(m):
    f = m[3]
    out = reply_hdr(m)
    if f in (0x00, 0x16):
        out += ("\tBus:          %d\n" % m[1] + "\tTargetID      %d\n" % m[0] +
                "\tCDBLength     %d\n" % m[4] +
                "\tSCSI Status:  %s\n" % look(SCSI_STATUS, m[12]) +
                "\tSCSI State:   %s\n" % bits(SCSI_STATE, m[13]) +
                "\tTransferCnt   0x%04x\n" % u32(m, 20) +
                "\tSenseCnt      0x%04x\n" % u32(m, 24) +
                "\tResponseInfo  0x%08x\n" % u32(m, 28))
    elif f == 0x02:
        out += ("\tWhoInit       %s\n" % WHO.get(m[0], "Unknown") +
                "\tMaxDevices    0x%02x\n" % m[5] + "\tMaxBuses     0x%02x\n" % m[6])
    elif f == 0x03:
        out += ("\tIOCNumber     %d\n" % m[6] + "\tMaxChainDepth %d\n" % m[20] +
                "\tWhoInit       %s\n" % WHO.get(m[21], "Unknown") +
                "\tBlockSize     %d\n" % m[22] + "\tFlags         %d\n" % m[23] +
                "\tReplyQueueDepth %d\n" % u16(m, 24) +
                "\tReqFrameSize  0x%04x\n" % u16(m, 26) +
                "\tFW Version    0x%08x\n" % u32(m, 56) +
                "\tProduct ID    0x%04x\n" % u16(m, 30) +
                "\tCredits       0x%04x\n" % u16(m, 36) + "\tPorts         %d\n" % m[38] +
                "\tEventState    0x%02x\n" % m[39] + "\tHostMFA_HA    0x%08x\n" % u32(m, 32) +
                "\tSenseBuf_HA   0x%08x\n" % u32(m, 40) +
                "\tRepFrameSize  0x%04x\n" % u16(m, 44) + "\tMaxDevices    0x%02x\n" % m[46] +
                "\tMaxBuses      0x%02x\n" % m[47] + "\tFWImageSize   0x%04x\n" % u32(m, 48))
    elif f == 0x06:
        out += "\tPort:         %d\n" % m[6]
    elif f == 0x07:
        ev = u32(m, 20)
        d0, d1 = u32(m, 28), u32(m, 32)
        out += ("\tEvent:        %s\n" % look(EVENTS, ev) +
                "\tEventContext  0x%04x\n" % u32(m, 24) +
                "\tAckRequired     %d\n" % m[6] + "\tEventDataLength %d\n" % u16(m, 0) +
                "\tContinuation    %d\n" % (m[7] & 0x80))
        port1 = "\tPort:         %d\n" % ((d1 >> 8) & 0xff)
        if ev == 1:
            out += "\tEvtLogData:   0x%04x\n" % d0
        elif ev == 3:
            out += "\tTargetID:     0x%04x\n" % (d0 & 0xff) + "\tBus:          0x%04x\n" % ((d0 >> 8) & 0xff)
        elif ev in (4, 5, 6):
            out += "\tPort:           %d\n" % ((d0 >> 8) & 0xff)
        elif ev == 7:
            out += "\tLinkState:    %d\n" % (d0 & 0xff) + port1
        elif ev == 8:
            out += ("\tType:         %d\n" % ((d0 >> 16) & 0xff) +
                    "\tChar3:      0x%02x\n" % ((d0 >> 8) & 0xff) +
                    "\tChar4:      0x%02x\n" % (d0 & 0xff) + port1)
        elif ev == 9:
            out += "\tN_PortId:   0x%04x\n" % d0 + port1
    return out


FLAG_NAMES = [(0x08, "LOCAL_ADDRESS"), (0x04, "HOST_TO_IOC"), (0x02, "64_BIT_ADDRESSING"),
              (0x80, "LAST_ELEMENT"), (0x40, "END_OF_BUFFER"), (0x01, "END_OF_LIST")]


def dump_sgl(buf, start, limit):
    """The walk over buf from start while an element starts before limit;
    element addresses print relative to {P+...} of the buffer."""
    out, pos = "", start
    while pos + 4 <= limit:
        fl = u32(buf, pos)
        out += "\t"
        if fl == 0xffffffff:
            out += "PAD  {P+%d}\n" % pos
            pos += 4
            continue
        flags = fl >> 24
        step = 8
        wide = flags & 0x02
        lo = u32(buf, pos + 4) if pos + 8 <= limit else 0
        hi = u32(buf, pos + 8) if wide and pos + 12 <= limit else 0
        kind = flags & 0x30
        if kind == 0x10:
            if wide:
                out += "SE64 {P+%d}: Addr=0x%08x%08x FlagsLength=0x%x\n" % (pos, hi, lo, fl)
                step = 12
            else:
                out += "SE32 {P+%d}: Addr=0x%x FlagsLength=0x%x\n" % (pos, lo, fl)
            out += " "
        elif kind == 0x30:
            if wide:
                out += "CE64 {P+%d}: Addr=0x%08x%08x NxtChnO=0x%x Flgs=0x%x Len=0x%x\n" % (
                    pos, hi, lo, (fl >> 16) & 0xff, flags, fl & 0xffff)
                step = 12
            else:
                out += "CE32 {P+%d}: Addr=0x%x NxtChnO=0x%x  Flgs=0x%x Len=0x%x\n" % (
                    pos, lo, (fl >> 16) & 0xff, flags, fl & 0xffff)
            flags = 0
        elif kind == 0x00:
            out += "TE32 @ {P+%d}\n" % pos
            flags = 0
        names = [n for b, n in FLAG_NAMES if flags & b]
        if names:
            out += "\t " + " ".join(names) + "\n"
        if flags & 0x01:
            break
        pos += step
    return out


def request_hdr(m):
    return ("%s @ {P+0}\n" % look(FUNCTIONS, m[3]) + "\tChain Offset  0x%02x\n" % m[2] +
            "\tMsgFlags      0x%02x\n" % m[7] + "\tMsgContext    0x%08x\n" % u32(m, 8))


def print_request(m):
    f = m[3]
    out = request_hdr(m)
    if f in (0x00, 0x16):
        control = u32(m, 20)
        d = (control >> 24) & 3
        attr = {0: " SIMPLEQ ", 1: " HEADOFQ ", 2: " ORDEREDQ ", 4: " ACAQ ", 5: " UNTAGGED ",
                7: " NO_DISCONNECT "}.get((control >> 8) & 7, " Unknown attribute! ")
        out += ("\tBus:                %d\n" % m[1] + "\tTargetID            %d\n" % m[0] +
                "\tSenseBufferLength   %d\n" % m[5] + "\tLUN:              0x%x\n" % m[13] +
                "\tControl           0x%08x " % control +
                [" NODATATRANSFER ", " WRITE ", " READ ", " Invalid DIR! "][d] + attr + "\n" +
                "\tDataLength\t0x%08x\n" % u32(m, 40) + "\tSenseBufAddr\t0x%08x\n" % u32(m, 44) +
                "\tCDB[0:%d]\t" % m[4] + "".join("%02x " % m[24 + i] for i in range(min(m[4], 16))) +
                "\n")
        if d:
            out += dump_sgl(m, 48, 512)
    elif f == 0x01:
        out += ("\tLun             0x%02x\n" % m[13] +
                "\tTaskType        %s\n" % look(TM_TYPES, m[5]) +
                "\tTaskMsgContext  0x%08x\n" % u32(m, 48))
    elif f in (0x0B, 0x0C):
        second = "\tTargetAssist  " if f == 0x0B else "\tStatusFlags   "
        out += ("\tStatusCode    0x%02x\n" % m[0] + second + "0x%02x\n" % m[1] +
                "\tQueueTag      0x%04x\n" % u16(m, 4) + "\tReplyWord     0x%08x\n" % u32(m, 12) +
                "\tLun           0x%02x\n" % m[17])
        if f == 0x0B:
            out += ("\tRelativeOff   0x%08x\n" % u32(m, 24) + "\tDataLength    0x%08x\n" % u32(m, 28) +
                    dump_sgl(m, 32, 512))
        else:
            # The copy of the 12-byte element, addressed as a buffer of its own.
            out += dump_sgl(m[24:36], 0, 12).replace("{P+", "{C+")
    return out


def frame(size=512, **fields):
    b = bytearray(size)
    for off, (fmt, v) in fields.items():
        struct.pack_into("<" + fmt, b, int(off[1:]), v)
    return b


def f(**kw):
    return frame(**kw)


def sge(b, off, flags_len, addr, hi=None):
    struct.pack_into("<II", b, off, flags_len, addr)
    if hi is not None:
        struct.pack_into("<I", b, off + 8, hi)


def cases():
    out = []
    # Replies.
    out.append(("reply", f(o3=("B", 0x04), o2=("B", 6), o7=("B", 0x80), o8=("I", 0x1f0005),
                           o14=("H", 0x8043), o16=("I", 0xdeadbeef))))
    out.append(("reply", f(o3=("B", 0x04), o14=("H", 0x0011))))
    out.append(("reply", f(o3=("B", 0x00), o0=("B", 3), o1=("B", 1), o4=("B", 10),
                           o12=("B", 0x02), o13=("B", 0x21), o20=("I", 4096), o24=("I", 18),
                           o28=("I", 0x12345678), o14=("H", 0x45))))
    out.append(("reply", f(o3=("B", 0x16), o12=("B", 0x99), o13=("B", 0xC0))))
    out.append(("reply", f(o3=("B", 0x02), o0=("B", 4), o5=("B", 8), o6=("B", 1))))
    out.append(("reply", f(o3=("B", 0x02), o0=("B", 9))))
    facts = f(o3=("B", 0x03), o6=("B", 2), o20=("B", 34), o21=("B", 4), o22=("B", 13),
              o23=("B", 1), o24=("H", 128), o26=("H", 32), o56=("I", 0x01020304),
              o30=("H", 0x2200), o36=("H", 127), o38=("B", 1), o39=("B", 0xff),
              o32=("I", 0x11111111), o40=("I", 0x22222222), o44=("H", 256), o46=("B", 8),
              o47=("B", 1), o48=("I", 65536))
    out.append(("reply", facts))
    out.append(("reply", f(o3=("B", 0x06), o6=("B", 3))))
    for ev, d0, d1 in ((0x1, 0xabc, 0), (0x3, 0x0205, 0), (0x4, 0x0300, 0), (0x5, 0x0100, 0),
                       (0x6, 0x0700, 0), (0x7, 0x01, 0x0500), (0x8, 0x01f7f7, 0x0200),
                       (0x9, 0x010203, 0x0100), (0xA, 0, 0), (0xB, 0, 0), (0x0F, 1, 2)):
        out.append(("reply", f(o3=("B", 0x07), o0=("H", 2), o6=("B", 1), o7=("B", 0x81),
                               o20=("I", ev), o24=("I", 0x55aa), o28=("I", d0), o32=("I", d1))))
    out.append(("reply", f(o3=("B", 0x33), o14=("H", 0xffff))))
    # Requests.
    io = f(o3=("B", 0x00), o0=("B", 5), o1=("B", 0), o2=("B", 10), o4=("B", 10), o5=("B", 32),
           o7=("B", 0), o8=("I", 0x00010007), o13=("B", 2), o20=("I", 0x02000000),
           o40=("I", 8192), o44=("I", 0x1000e0))
    for i in range(10):
        io[24 + i] = 0x28 if i == 0 else i
    struct.pack_into("<I", io, 48, 0xffffffff)
    sge(io, 52, 0x10000000 | 4096, 0x200000)
    sge(io, 60, 0x12000000 | 2048, 0x300000, hi=0x1)
    sge(io, 72, 0x30100000 | 0x40, 0x4000)
    sge(io, 80, 0xD1000000 | 512, 0x500000)
    out.append(("request", io))
    for control in (0x00000000, 0x01000100, 0x03000300, 0x02000400, 0x02000500, 0x02000700,
                    0x02000600, 0x01000200):
        r = f(o3=("B", 0x16), o4=("B", 6), o20=("I", control))
        sge(r, 48, 0xD1000000 | 64, 0x1234)
        out.append(("request", r))
    out.append(("request", f(o3=("B", 0x01), o13=("B", 1), o5=("B", 3), o48=("I", 0x1f0022))))
    out.append(("request", f(o3=("B", 0x01), o5=("B", 9))))
    ta = f(o3=("B", 0x0B), o0=("B", 1), o1=("B", 2), o4=("H", 0x1234), o12=("I", 0xcafe),
           o17=("B", 3), o24=("I", 512), o28=("I", 1024))
    sge(ta, 32, 0x00000000, 0)
    sge(ta, 40, 0x20000000, 0)
    sge(ta, 48, 0x98000000 | 1024, 0x7000)
    out.append(("request", ta))
    # Target Status Send: the element ends the list; or does not and the
    # copy's end stops the dump; or it is padding.
    for fl in (0xD1000000 | 18, 0x10000000 | 18, 0xffffffff, 0x12000000 | 18):
        ts = f(o3=("B", 0x0C), o0=("B", 2), o1=("B", 1), o4=("H", 7), o12=("I", 9), o17=("B", 1))
        sge(ts, 24, fl, 0x9000, hi=0x3)
        out.append(("request", ts))
    out.append(("request", f(o3=("B", 0x04), o2=("B", 7), o7=("B", 1), o8=("I", 0x1f0002))))
    # SGL walks from offset 48 of a frame: padding first, then an element
    # with all end flags; one that never ends walks to the frame's end.
    s = bytearray(512)
    struct.pack_into("<I", s, 48, 0xffffffff)
    sge(s, 52, 0xD1000000 | 8, 0x10)
    out.append(("sgl", s))
    s = bytearray(512)
    for off in range(48, 512, 8):
        sge(s, off, 0x10000000 | 4, off)
    out.append(("sgl", s))
    s = bytearray(512)
    sge(s, 48, 0x81000000 | 8, 0x20)
    out.append(("sgl", s))
    # END_OF_LIST alone ends the walk; a 64-bit chain element takes 12 bytes.
    s = bytearray(512)
    sge(s, 48, 0x11000000 | 8, 0x30)
    sge(s, 56, 0x10000000 | 8, 0x40)
    out.append(("sgl", s))
    s = bytearray(512)
    sge(s, 48, 0x32000000 | 0x0c0040, 0x50, hi=0x2)
    sge(s, 60, 0xD1000000 | 16, 0x60)
    sge(s, 68, 0x10000000 | 16, 0x70)
    out.append(("sgl", s))
    return out


def expected(kind, b):
    if kind == "reply":
        return print_reply(b)
    if kind == "request":
        return print_request(b)
    return dump_sgl(b, 48, 512)


def decoders():
    rows = []
    for code in [0, 0x43, 0x8043, 0x11, 0x22, 0x6A, 0x87, 0xFFFF, 0x7fff]:
        rows.append(("mpt_ioc_status", code, ioc_status(code)))
    for code in list(range(0, 0x10)) + [0x16, 0x80]:
        rows.append(("mpt_ioc_function", code, look(FUNCTIONS, code)))
    for code in list(range(0, 0x0C)) + [0x0F, 0x10]:
        rows.append(("mpt_ioc_event", code, look(EVENTS, code)))
    for code in [0x00, 0x02, 0x04, 0x08, 0x10, 0x14, 0x18, 0x22, 0x28, 0x01, 0x30]:
        rows.append(("mpt_scsi_status", code, look(SCSI_STATUS, code)))
    for code in range(0, 7):
        rows.append(("mpt_scsi_tm_type", code, look(TM_TYPES, code)))
    for code in [0, 1, 0x3f, 0x12, 0xC0, 0xff]:
        rows.append(("mpt_scsi_state", code, bits(SCSI_STATE, code)))
    for code in [0, 0x80, 0xff, 0x06, 0x30]:
        rows.append(("mpt_ioc_diag", code, bits(DIAG, code)))
    for who in range(0, 8):
        rows.append(("mpt_who", who, WHO.get(who, "Unknown")))
    for st in range(0, 16):
        rows.append(("mpt_state", st << 28, STATE.get(st, "Unknown")))
    return rows


def db_rows():
    rows = []
    for v in (0x24000000, 0x10000000, 0x40000123, 0x00000000, 0x7D000000, 0x2F00ffff):
        rows.append((v, "mpt mailbox: (0x%x) State %s  WhoInit %s\n" % (
            v, STATE.get(v >> 28, "Unknown"), WHO.get((v >> 24) & 7, "Unknown"))))
    return rows


REQ_STATE = [("REQ_FREE", 0x01), ("REQ_ALLOCATED", 0x02), ("REQ_QUEUED", 0x04),
             ("REQ_DONE", 0x08), ("REQ_TIMEDOUT", 0x10), ("REQ_NEED_WAKEUP", 0x20)]


def req_state(v):
    s = "REQ_STATE[0x%x]" % v
    names = [n for n, b in REQ_STATE if v & b]
    return s + (":(" + "|".join(names) + ") " if names else " ")


def cstr(s):
    out = '"'
    for ch in s:
        if ch == "\\":
            out += "\\\\"
        elif ch == '"':
            out += '\\"'
        elif ch == "\n":
            out += "\\n"
        elif ch == "\t":
            out += "\\t"
        else:
            out += ch
    return out + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    lines = ["// Written by tests/host/mpt_ref.py.", '#include "mpt_ref.h"', "",
             "const struct mpt_ref_frame mpt_ref_frames[] = {"]
    for kind, b in cases():
        data = ",".join("0x%02x" % x for x in b[:512])
        lines.append("  {%s, {%s}, %s}," % (cstr(kind), data, cstr(expected(kind, b))))
    lines.append("};")
    lines.append("const unsigned mpt_ref_nframes = sizeof(mpt_ref_frames) / sizeof(mpt_ref_frames[0]);")
    lines.append("const struct mpt_ref_code mpt_ref_codes[] = {")
    for name, code, text in decoders():
        lines.append("  {%s, 0x%x, %s}," % (cstr(name), code & 0xffffffff, cstr(text)))
    lines.append("};")
    lines.append("const unsigned mpt_ref_ncodes = sizeof(mpt_ref_codes) / sizeof(mpt_ref_codes[0]);")
    lines.append("const struct mpt_ref_code mpt_ref_doorbells[] = {")
    for v, text in db_rows():
        lines.append("  {\"db\", 0x%x, %s}," % (v, cstr(text)))
    lines.append("};")
    lines.append("const unsigned mpt_ref_ndoorbells = sizeof(mpt_ref_doorbells) / sizeof(mpt_ref_doorbells[0]);")
    lines.append("const struct mpt_ref_code mpt_ref_req_states[] = {")
    for v in (0, 0x01, 0x02, 0x06, 0x3f, 0x80, 0x28):
        lines.append("  {\"req\", 0x%x, %s}," % (v, cstr(req_state(v))))
    lines.append("};")
    lines.append("const unsigned mpt_ref_nreq_states = sizeof(mpt_ref_req_states) / sizeof(mpt_ref_req_states[0]);")
    with open(args.out, "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
