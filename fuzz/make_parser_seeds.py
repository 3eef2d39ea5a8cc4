#!/usr/bin/env python3
"""Writes the small seed images of the exFAT and NTFS fuzz targets into fuzz/corpus/.

Each seed is a complete little volume (a few KiB) with the structures the parsers walk, so the
fuzzer starts from inputs that reach deep into them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


# exFAT: 512-byte sectors and clusters, FAT at sector 1, heap at sector 2, root at cluster 2.
def exfat_set(name, cluster, length, nofat=False, directory=False, live=True):
    units = name.encode("utf-16-le")
    entries = max(1, (len(name) + 14) // 15)
    s = bytearray(32 * (2 + entries))
    s[0] = 0x85 if live else 0x05
    s[1] = 1 + entries
    struct.pack_into("<H", s, 4, 0x10 if directory else 0x20)
    struct.pack_into("<I", s, 12, (45 << 25) | (6 << 21) | (15 << 16) | (14 << 11) | (30 << 5) | 7)
    s[32] = 0xC0 if live else 0x40
    s[33] = 0x01 | (0x02 if nofat else 0)
    s[35] = len(name)
    struct.pack_into("<QIQ", s, 32 + 8, length, 0, 0)
    struct.pack_into("<IQ", s, 32 + 20, cluster, length)
    for k in range(entries):
        at = 32 * (2 + k)
        s[at] = 0xC1 if live else 0x41
        chunk = units[30 * k:30 * k + 30]
        s[at + 2:at + 2 + len(chunk)] = chunk
    return s


def exfat_image():
    img = bytearray(512 * 16)
    img[3:11] = b"EXFAT   "
    struct.pack_into("<III", img, 80, 1, 1, 2)  # FAT offset, FAT length (sectors)
    struct.pack_into("<II", img, 88, 2, 14)     # heap offset, cluster count
    struct.pack_into("<I", img, 96, 2)          # root cluster
    img[108], img[109] = 9, 0

    def cluster(n):
        return 1024 + (n - 2) * 512

    def link(c, nxt):
        struct.pack_into("<I", img, 512 + 4 * c, nxt)

    link(2, 0xFFFFFFFF)
    root = bytearray()
    bitmap = bytearray(32)
    bitmap[0] = 0x81
    struct.pack_into("<IQ", bitmap, 20, 3, 2)
    root += bitmap
    root += exfat_set("a.txt", 4, 600, nofat=True)
    root += exfat_set("chained.bin", 6, 700)
    root += exfat_set("Folder", 9, 512, nofat=True, directory=True)
    root += exfat_set("gone.txt", 10, 900, live=False)
    img[cluster(2):cluster(2) + len(root)] = root
    img[cluster(3)] = 0b01111111  # clusters 2..8 in use
    img[cluster(4):cluster(4) + 600] = b"A" * 600
    img[cluster(6):cluster(6) + 512] = b"B" * 512
    img[cluster(8):cluster(8) + 188] = b"C" * 188
    link(6, 8)
    link(8, 0xFFFFFFFF)
    sub = exfat_set("inner file with a longer name.txt", 11, 20, nofat=True)
    img[cluster(9):cluster(9) + len(sub)] = sub
    img[cluster(10):cluster(10) + 512] = b"D" * 512
    return img


# NTFS: 512-byte sectors, one-sector clusters, MFT at cluster 2 with 1024-byte records.
def attr_file_name(parent, name):
    content = struct.pack("<Q", parent | (1 << 48)) + bytes(56) + bytes([len(name), 1]) + name.encode("utf-16-le")
    a = bytearray(24) + content
    a += bytes(-len(a) % 8)
    struct.pack_into("<IIBBHHH", a, 0, 0x30, len(a), 0, 0, 0, 0, 0)
    struct.pack_into("<IH", a, 16, len(content), 24)
    return a


def attr_resident_data(content):
    a = bytearray(24) + content
    a += bytes(-len(a) % 8)
    struct.pack_into("<II", a, 0, 0x80, len(a))
    struct.pack_into("<IH", a, 16, len(content), 24)
    return a


def attr_nonresident_data(runs, size):
    a = bytearray(64) + runs + b"\0"
    a += bytes(-len(a) % 8)
    struct.pack_into("<IIB", a, 0, 0x80, len(a), 1)
    struct.pack_into("<H", a, 32, 64)
    struct.pack_into("<QQQ", a, 40, size, size, size)
    return a


def mft_record(flags, attrs, usn=1):
    r = bytearray(1024)
    r[0:4] = b"FILE"
    struct.pack_into("<HH", r, 4, 48, 3)
    struct.pack_into("<HH", r, 20, 56, flags)
    pos = 56
    for a in attrs:
        r[pos:pos + len(a)] = a
        pos += len(a)
    struct.pack_into("<I", r, pos, 0xFFFFFFFF)
    struct.pack_into("<H", r, 48, usn)
    for k in (1, 2):
        r[48 + 2 * k:50 + 2 * k] = r[k * 512 - 2:k * 512]
        struct.pack_into("<H", r, k * 512 - 2, usn)
    return r


def ntfs_image():
    img = bytearray(1024)
    img[3:11] = b"NTFS    "
    struct.pack_into("<HB", img, 11, 512, 1)
    struct.pack_into("<q", img, 48, 2)
    img[64] = 0xF6
    img += mft_record(1, [attr_file_name(5, "$MFT"), attr_nonresident_data(b"\x11\x08\x02", 4096)])
    img += mft_record(1, [attr_file_name(5, "note.txt"), attr_resident_data(b"hello ntfs")])
    img += mft_record(1, [attr_file_name(5, "PHOTO~1.JPG"), attr_file_name(5, "photo of the beach.jpg"),
                          attr_nonresident_data(b"\x11\x02\x0e\x01\x01\x11\x01\xfe", 1500)])
    img += mft_record(0, [attr_file_name(5, "deleted.doc"), attr_nonresident_data(b"\x11\x01\x10", 400)])
    img += mft_record(3, [attr_file_name(5, "Folder")])
    img += bytes(4096)
    return img


if __name__ == "__main__":
    write("exfat_parser", "tree.img", exfat_image())
    write("ntfs_parser", "mft.img", ntfs_image())
    write("ntfs_dataruns", "example", bytes.fromhex("2118345611 10f0 0108 00".replace(" ", "")))
    write("ntfs_dataruns", "sparse_then_back", bytes.fromhex("0110 1102 20 11 03 f0 4801020304 00".replace(" ", "")))
