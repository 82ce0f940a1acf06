"""Partitioned disk images for tests/system/geomparts.c, written by the
host's own tools (sfdisk for MBR and extended partitions, sgdisk for GPT)
and, for what those tools refuse to write, by the encoders below (a
disklabel and GPT tables packed with struct and zlib's CRC-32). Beside the
images, parts.h lists for each image the nodes the guest must show, with
the byte offset on the disk and the length the tools' own listing
(`sfdisk -J`) or the encoder gives; no other node of the disk may appear.
Each image has a size of its own, by which the guest tells them apart
when they are attached as ATA disks (tests/system/run.py --part-disks).

Usage: mkparts.py OUTDIR"""
import json
import os
import struct
import subprocess
import sys
import zlib

SECTORS = 1024           # 512 KiB for the first image, 4 KiB more each
SS = 512
OWN = "516E7CB4-6ECF-11D6-8FF8-00022D09712B"
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
DISKMAGIC = 0x82564557


def pattern():
    """Every sector starts with "LBA" and its number, so a read through a
    node shows where on the disk it landed."""
    return bytearray(b"".join(b"LBA" + struct.pack("<I", lba) + bytes(SS - 7)
                              for lba in range(SECTORS)))


def tool(args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout


def sfdisk_parts(path):
    """(number, start, size, type) from sfdisk's JSON listing."""
    table = json.loads(tool(["sfdisk", "-J", path]))["partitiontable"]
    out = []
    for p in table["partitions"]:
        num = int(p["node"][len(path):].lstrip("p"))
        out.append((num, p["start"], p["size"], p["type"].upper()))
    return out


def label(parts, secsize=SS, npart=8):
    """A 276-byte little-endian disklabel; parts are (offset, size, fstype)
    with offsets in sectors from the start of the disk."""
    hdr = struct.pack("<IHH16s16sIIIIIIHHIHHHHIII20s20sIHHII",
                      DISKMAGIC, 4, 0, b"testdisk", b"", secsize, 63, 16, 1,
                      63 * 16, SECTORS, 0, 0, 0, 3600, 1, 0, 0, 0, 0, 0,
                      bytes(20), bytes(20), DISKMAGIC, 0, npart, 8192, 0)
    assert len(hdr) == 148
    ents = b""
    for i in range(8):
        off, size, fst = parts[i] if i < len(parts) else (0, 0, 0)
        ents += struct.pack("<IIIBBH", size, off, 2048 if size else 0, fst,
                            8 if size else 0, 0)
    raw = bytearray(hdr + ents)
    xor = 0
    for i in range(0, 148 + 16 * npart, 2):
        xor ^= struct.unpack_from("<H", raw, i)[0]
    struct.pack_into("<H", raw, 136, xor)
    return raw


def guid_bytes(text):
    h = text.replace("-", "")
    b = bytes.fromhex(h)
    return b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:]


def gpt_tables(img, ents, count=128, entsz=128):
    """A primary header at LBA 1 with its entry table at LBA 2, and the
    backup pair at the end of the disk; ents are (type, first, last)."""
    table = bytearray(count * entsz)
    for i, (typ, first, last) in enumerate(ents):
        if typ is None:
            continue
        struct.pack_into("<16s16sQQQ", table, i * entsz, guid_bytes(typ),
                         bytes([i + 1] * 16), first, last, 0)
    tcrc = zlib.crc32(table) & 0xFFFFFFFF
    tsec = (len(table) + SS - 1) // SS

    def header(own, alt, tlba):
        h = bytearray(struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0,
                                  own, alt, 2 + tsec, SECTORS - 2 - tsec,
                                  bytes(range(16)), tlba, count, entsz, tcrc))
        struct.pack_into("<I", h, 16, zlib.crc32(h) & 0xFFFFFFFF)
        return h + bytes(SS - len(h))
    img[SS:2 * SS] = header(1, SECTORS - 1, 2)
    img[2 * SS:2 * SS + len(table)] = table
    back = SECTORS - 1 - tsec
    img[back * SS:back * SS + len(table)] = table
    img[(SECTORS - 1) * SS:] = header(SECTORS - 1, 1, back)


def mbr_entry(img, sector, i, flag, typ, start, size):
    struct.pack_into("<BBBBBBBBII", img, sector * SS + 446 + 16 * i,
                     flag, 0, 1, 0, typ, 0xFE, 0xFF, 0xFF, start, size)
    img[sector * SS + 510:sector * SS + 512] = b"\x55\xaa"


def write(path, img):
    with open(path, "wb") as f:
        f.write(img)


def by_tool(out, name, script, cmd):
    path = os.path.join(out, name)
    write(path, pattern())
    if cmd == "sfdisk":
        tool(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path], script.encode())
    else:
        tool(["sgdisk"] + script + [path])
    return path


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    disks = []   # (image, sectors, [(suffix, disk byte offset, bytes)])
    global SECTORS

    def size_next():
        global SECTORS
        SECTORS = 1024 + 8 * len(disks)

    # Primary slices, the system's own slice with a label, and an
    # extended partition of three logical ones.
    size_next()
    p = by_tool(out, "parts-mbr.img",
                "label: dos\nunit: sectors\n"
                "start=63, size=300, type=a5\n"
                "start=400, size=500, type=5\n"
                "start=920, size=100, type=83\n"
                "start=402, size=100, type=83\n"
                "start=504, size=150, type=83\n"
                "start=656, size=200, type=7\n", "sfdisk")
    listed = sfdisk_parts(p)
    assert [n for n, *_ in listed] == [1, 2, 3, 5, 6, 7], listed
    nodes = [("s%d" % n, start * SS, size * SS) for n, start, size, _ in listed]
    img = bytearray(open(p, "rb").read())
    bsd = [(79, 120, 7), (199, 164, 1), (63, 300, 0), (0, 0, 0)]
    img[64 * SS:64 * SS + 276] = label(bsd, npart=4)
    write(p, img)
    nodes += [("s1" + "abc"[i], off * SS, size * SS) for i, (off, size, _) in enumerate(bsd[:3])]
    disks.append(("parts-mbr.img", SECTORS, nodes))

    # GPT by sgdisk: the system's own type gives 's', any other 'p'.
    gpt = ["-a", "1", "-n", "1:40:239", "-t", "1:" + OWN, "-n", "2:240:539",
           "-t", "2:" + LINUX, "-n", "4:600:899", "-t", "4:" + OWN]
    size_next()
    p = by_tool(out, "parts-gpt.img", gpt, "sgdisk")
    listed = sfdisk_parts(p)
    assert [n for n, *_ in listed] == [1, 2, 4], listed
    disks.append(("parts-gpt.img", SECTORS,
                  [("%s%d" % ("s" if t == OWN else "p", n), s * SS, z * SS)
                   for n, s, z, t in listed]))

    # The same with the primary header damaged: its backup at the end of
    # the disk is still good, but only the primary counts.
    size_next()
    p = by_tool(out, "parts-gptcrc.img", gpt, "sgdisk")
    img = bytearray(open(p, "rb").read())
    img[SS + 60] ^= 0x01
    back = img[(SECTORS - 1) * SS:(SECTORS - 1) * SS + 92]
    zeroed = back[:16] + bytes(4) + back[20:]
    assert zlib.crc32(zeroed) & 0xFFFFFFFF == struct.unpack_from("<I", back, 16)[0]
    write(p, img)
    disks.append(("parts-gptcrc.img", SECTORS, []))

    # A table no tool writes: overlapping entries, one running past the
    # end of the disk, one wholly beyond it, one ending before it starts.
    size_next()
    img = pattern()
    mbr_entry(img, 0, 0, 0, 0xEE, 1, SECTORS - 1)
    gpt_tables(img, [(LINUX, 40, 299), (LINUX, 200, 499), (OWN, 900, 1999),
                     (LINUX, 5000, 5099), (OWN, 600, 599)])
    write(os.path.join(out, "parts-gptbad.img"), img)
    disks.append(("parts-gptbad.img", SECTORS,
                  [("p1", 40 * SS, 260 * SS), ("p2", 200 * SS, 300 * SS),
                   ("s3", 900 * SS, 1100 * SS), ("p4", 5000 * SS, 100 * SS)]))

    # An extended chain whose second record links back to the first.
    size_next()
    img = pattern()
    mbr_entry(img, 0, 0, 0, 5, 100, 800)
    mbr_entry(img, 100, 0, 0, 0x83, 1, 50)
    mbr_entry(img, 100, 1, 0, 5, 100, 100)
    mbr_entry(img, 200, 0, 0, 0x83, 1, 50)
    mbr_entry(img, 200, 1, 0, 5, 0, 100)
    write(os.path.join(out, "parts-extloop.img"), img)
    disks.append(("parts-extloop.img", SECTORS,
                  [("s1", 100 * SS, 800 * SS), ("s5", 101 * SS, 50 * SS),
                   ("s6", 201 * SS, 50 * SS)]))

    # A label whose checksum is one bit off: the slice, no partitions.
    size_next()
    p = by_tool(out, "parts-badlabel.img", "label: dos\nunit: sectors\n"
                "start=63, size=300, type=a5\n", "sfdisk")
    img = bytearray(open(p, "rb").read())
    raw = label(bsd, npart=4)
    raw[136] ^= 0x01
    img[64 * SS:64 * SS + 276] = raw
    write(p, img)
    disks.append(("parts-badlabel.img", SECTORS, [("s1", 63 * SS, 300 * SS)]))

    with open(os.path.join(out, "parts.h"), "w") as f:
        f.write("// Made by tests/system/mkparts.py.\n")
        f.write("#define PARTS_IMAGE_MAX %d\n" % (max(n for _, n, _ in disks) * SS))
        f.write("struct part_node { const char *suffix; long long offset, length; };\n")
        f.write("struct part_disk {\n\tconst char *image;\n\tlong long bytes;\n"
                "\tint n;\n\tstruct part_node nodes[12];\n};\n")
        f.write("static const struct part_disk part_disks[] = {\n")
        for name, sectors, nodes in disks:
            f.write('    {"/img/%s", %dLL, %d, {' % (name, sectors * SS, len(nodes)))
            f.write(", ".join('{"%s", %dLL, %dLL}' % n for n in nodes))
            f.write("}},\n")
        f.write("};\n")


if __name__ == "__main__":
    main()
