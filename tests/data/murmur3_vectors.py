#!/usr/bin/env python3
# Prints the MurmurHash3_x86_32 table of tests/test_cryptomatte.cpp from a
# separate implementation in plain Python: python3 tests/data/murmur3_vectors.py
import struct
def mmh3(data: bytes, seed=0):
    c1, c2 = 0xcc9e2d51, 0x1b873593
    h = seed & 0xffffffff
    n = len(data) // 4
    rot = lambda x, r: ((x << r) | (x >> (32 - r))) & 0xffffffff
    for i in range(n):
        k, = struct.unpack_from('<I', data, 4 * i)
        k = (k * c1) & 0xffffffff; k = rot(k, 15); k = (k * c2) & 0xffffffff
        h ^= k; h = rot(h, 13); h = (h * 5 + 0xe6546b64) & 0xffffffff
    tail = data[4 * n:]
    k = 0
    for j, b in enumerate(tail): k |= b << (8 * j)
    if tail:
        k = (k * c1) & 0xffffffff; k = rot(k, 15); k = (k * c2) & 0xffffffff; h ^= k
    h ^= len(data)
    h ^= h >> 16; h = (h * 0x85ebca6b) & 0xffffffff
    h ^= h >> 13; h = (h * 0xc2b2ae35) & 0xffffffff
    h ^= h >> 16
    return h
def fid(h):
    e = (h >> 23) & 0xff
    e = min(max(e, 1), 254)
    return (h & 0x807fffff) | (e << 23)
# (bytes, seed) -> hash, float ID bits
for s, seed in [(b"", 0), (b"", 1), (b"", 0xffffffff), (b"a", 0), (b"abc", 0), (b"abcd", 0), (b"Hello, world!", 1234), (b"The quick brown fox jumps over the lazy dog", 0), (b"crypto_object", 0), (b"crypto_material", 0), (b"crypto_asset", 0), (b"ground", 0), ("caf\u00e9".encode(), 0)]:
    h = mmh3(s, seed)
    print("  {%r, 0x%08x, 0x%08x, 0x%08x}," % (s.decode(), seed, h, fid(h)))
