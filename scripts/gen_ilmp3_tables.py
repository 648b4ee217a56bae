#!/usr/bin/python3
"""Writes interleaver/ilmp3_tables.cpp from the plain-text Layer III tables.

Usage (from the project root):
    /usr/bin/python3 scripts/gen_ilmp3_tables.py [TABLE_DIR] [-o OUTPUT]

TABLE_DIR defaults to data/layer3 in the project root, OUTPUT to
interleaver/ilmp3_tables.cpp. The input files are huffman_pairs.txt, huffman_quads.txt,
scalefactor_bands.txt, scalefactor_lengths.txt and bitrates.txt.

Big-value tables become a direct lookup table (2^width words indexed by the next width bits; a
word holds the unused bits in bits 8 and up, x in bits 4-7 and y in bits 0-3). Tables 13 and 16,
whose codes are too long for one lookup, become two-level lookups: a first level of 2^FIRST_WIDTH
words, then the second levels one after the other. A first-level word with bit 31 set stands for
the code words longer than FIRST_WIDTH behind its index: it holds the index of their second
level in bits 8-30 and that level's width in its low byte; the second level is a lookup of the
next bits as above. A second level is never wider than the first, so a lookup reaches no farther
than the next code word's lookup. Beside each pair table a byte array of the same layout gives, for
a reader that needs lengths alone, the bits of each code word with its signs and its escapes.
Count-1 table A is also written as a lookup of its code word
together with the sign bits behind it, and as a lookup of the run of whole quadruples (code words
and signs) in the next RUN_WIDTH bits, for a reader that needs their lengths alone.
"""
import argparse
import os
import sys

TWO_LEVEL_TABLES = (13, 16)
FIRST_WIDTH = 10
RUN_WIDTH = 12  # bits of one lookup of count-1 table A's runs
SECOND_LEVEL = 1 << 31


def data_lines(path, keep_hash_t=False):
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#T") and keep_hash_t:
                yield line[2:].split()
            elif not line.startswith("#"):
                yield line.split()


def check_prefix_code(codes, what):
    """codes: list of bit strings. Fails unless the code is prefix-free and complete."""
    kraft = sum(1 << (64 - len(c)) for c in codes)
    if kraft != 1 << 64:
        sys.exit(f"{what}: the code is not complete")
    ordered = sorted(codes)
    for a, b in zip(ordered, ordered[1:]):
        if b.startswith(a):
            sys.exit(f"{what}: {a} is a prefix of {b}")


def lookup_table_partial(entries, width):
    """entries: list of (code, value) with value < 256; indices no code word covers stay None."""
    words = [None] * (1 << width)
    for code, value in entries:
        spare = width - len(code)
        if spare < 0:
            sys.exit(f"code {code} longer than the lookup width {width}")
        start = int(code, 2) << spare
        for i in range(start, start + (1 << spare)):
            words[i] = (spare << 8) | value
    return words


def lookup_table(entries, width):
    """entries: list of (code, value) with value < 256; every index covered."""
    words = lookup_table_partial(entries, width)
    if any(w is None for w in words):
        sys.exit("lookup table has holes")
    return words


def two_level_table(entries, maxlen):
    """entries: list of (code, value) with value < 256. The first level, then the second levels."""
    first = [c for c in entries if len(c[0]) <= FIRST_WIDTH]
    words = lookup_table_partial(first, FIRST_WIDTH)
    for i in range(1 << FIRST_WIDTH):
        if words[i] is not None:
            continue
        prefix = format(i, f"0{FIRST_WIDTH}b")
        rest = [(c[FIRST_WIDTH:], v) for c, v in entries if c.startswith(prefix)]
        width = max(len(c) for c, _ in rest)
        if width > FIRST_WIDTH or FIRST_WIDTH + width > maxlen:
            sys.exit("a second level is wider than the first or than the longest code word")
        words[i] = SECOND_LEVEL | (len(words) << 8) | width
        words.extend(lookup_table(rest, width))
    return words


def pair_lengths(words, width):
    """The lengths beside a pair table's words: for the word of a code word, the bits of the code
    word and its signs in bits 0-4 and its escapes (values 15) in bits 5-6; 0 beside a word that
    leads to a second level."""
    out = []
    for i, w in enumerate(words):
        if w & SECOND_LEVEL:
            out.append(0)
            continue
        if len(words) == 1 << width:  # one level
            level = width
        elif i < 1 << FIRST_WIDTH:
            level = FIRST_WIDTH
        else:  # a second-level word: its level's width is in the word leading to it
            lead = max(j for j in range(1 << FIRST_WIDTH)
                       if words[j] & SECOND_LEVEL and ((words[j] & ~SECOND_LEVEL) >> 8) <= i)
            level = FIRST_WIDTH + (words[lead] & 255)
        x, y = (w >> 4) & 15, w & 15
        code = level - (w >> 8)
        out.append((code + (x != 0) + (y != 0)) | (((x == 15) + (y == 15)) << 5))
    return out


def c_array(decl, values, per_line=8, fmt="0x{:05x}"):
    out = [f"{decl} = {{"]
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt.format(v) for v in values[i:i + per_line]) + ",")
    out.append("};")
    return "\n".join(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tables", nargs="?", default=os.path.join(root, "data", "layer3"))
    parser.add_argument("-o", "--output", default=os.path.join(root, "interleaver", "ilmp3_tables.cpp"))
    args = parser.parse_args()
    src = args.tables

    # Big-value tables: the selection heads and the code words.
    heads = {}
    for f in data_lines(os.path.join(src, "huffman_pairs.txt"), keep_hash_t=True):
        if len(f) == 6 and f[0].isdigit():
            sel, xs, ys, lin, codes, maxlen = f
            heads[int(sel)] = (int(xs), int(ys), int(lin), None if codes == "-" else int(codes), int(maxlen))
    pairs = {}
    for f in data_lines(os.path.join(src, "huffman_pairs.txt")):
        t, x, y, length, code = int(f[0]), int(f[1]), int(f[2]), int(f[3]), f[4]
        if len(code) != length:
            sys.exit(f"table {t}: length {length} does not match {code}")
        pairs.setdefault(t, []).append((code, x, y))
    if sorted(heads) != list(range(32)):
        sys.exit("huffman_pairs.txt needs one head per table_select 0..31")

    parts = [
        "// Generated by scripts/gen_ilmp3_tables.py from the Layer III code lists and tables in",
        "// data/layer3 (huffman_pairs.txt, huffman_quads.txt, scalefactor_bands.txt,",
        "// scalefactor_lengths.txt, bitrates.txt). Do not edit; regenerate from the project root with",
        "//   /usr/bin/python3 scripts/gen_ilmp3_tables.py [TABLE_DIR]",
        '#include "ilmp3.h"',
        "",
    ]

    names = {}
    for t in sorted(pairs):
        entries = pairs[t]
        check_prefix_code([c for c, _, _ in entries], f"table {t}")
        xs, ys = heads[t][0], heads[t][1]
        if sorted((x, y) for _, x, y in entries) != [(x, y) for x in range(xs) for y in range(ys)]:
            sys.exit(f"table {t}: (x, y) pairs are not exactly those of its size")
        width = max(len(c) for c, _, _ in entries)
        if width != heads[t][4]:
            sys.exit(f"table {t}: longest code {width} but head says {heads[t][4]}")
        name = f"huffmantable_{t}"
        coded = [(c, (x << 4) | y) for c, x, y in entries]
        if t in TWO_LEVEL_TABLES:
            words = two_level_table(coded, width)
            size = f"{len(words)}"
            parts.append(c_array(f"const uint32_t {name}[{size}]", words, fmt="0x{:08x}"))
        else:
            words = lookup_table(coded, width)
            size = f"1 << {width}"
            parts.append(c_array(f"const uint32_t {name}[{size}]", words))
        names[t] = name
        parts.append("")
        parts.append(c_array(f"const uint8_t huffmanlengths_{t}[{size}]", pair_lengths(words, width), per_line=16,
                             fmt="{:2d}"))
        parts.append("")

    # Count-1 table A as a lookup of the quadruple value; table B needs no table.
    quad_a = []
    for f in data_lines(os.path.join(src, "huffman_quads.txt")):
        v, w, x, y = (int(s) for s in f[1:5])
        value, code = (v << 3) | (w << 2) | (x << 1) | y, f[6]
        if f[0] == "A":
            quad_a.append((code, value))
        elif int(code, 2) != 15 - value:
            sys.exit("count-1 table B is not the inverted value")
    check_prefix_code([c for c, _ in quad_a], "count-1 table A")
    quad_width = max(len(c) for c, _ in quad_a)
    parts.append(c_array(f"const uint32_t huffmantable_quadA[1 << {quad_width}]", lookup_table(quad_a, quad_width)))
    parts.append("")
    # Table A with the signs that follow the code word: one per nonzero value, the first value's
    # first. A word holds the bits unused of the 4 more in bits 8 and up, the value in bits 4-7 and
    # the signs, right-aligned, in bits 0-3.
    signed_width = quad_width + 4
    signed = []
    for i in range(1 << signed_width):
        bits = format(i, f"0{signed_width}b")
        matches = [(c, v) for c, v in quad_a if bits.startswith(c)]
        if len(matches) != 1:
            sys.exit("count-1 table A: the signed lookup does not find exactly one code word")
        code, value = matches[0]
        used = len(code) + bin(value).count("1")
        signs = int(bits[len(code):used] or "0", 2)
        signed.append(((signed_width - used) << 8) | (value << 4) | signs)
    parts.append(c_array(f"const uint32_t huffmantable_quadA_signs[1 << {signed_width}]", signed))
    parts.append("")
    # Runs of table A's quadruples for a reader that needs only their lengths: the quadruples whose
    # code words and signs lie wholly in the next RUN_WIDTH bits, one after the other. A word holds
    # their count in bits 0-3, their bits in bits 4-7 and in bits 8-12 the farthest bit that
    # reading them one by one reaches (a code word's lookup reads quad_width bits).
    runs = []
    for i in range(1 << RUN_WIDTH):
        bits = format(i, f"0{RUN_WIDTH}b")
        at, count, reach = 0, 0, 0
        while True:
            matches = [(c, v) for c, v in quad_a if bits[at:].startswith(c)]
            if not matches:
                break
            code, value = matches[0]
            used = len(code) + bin(value).count("1")
            if at + used > RUN_WIDTH:
                break
            reach = max(reach, at + quad_width, at + used)
            at, count = at + used, count + 1
        if count == 0:
            sys.exit("count-1 table A: a run lookup holds no quadruple")
        runs.append((reach << 8) | (at << 4) | count)
    parts.append(c_array(f"const uint16_t huffmantable_quadA_runs[1 << {RUN_WIDTH}]", runs, fmt="0x{:04x}"))
    parts.append("")

    parts.append("// lookup levels, linbits, x size, y size, width (of the first level), data, lengths")
    parts.append("const HuffmanTableDesc huffmanTable_g[32] = {")
    for sel in range(32):
        xs, ys, lin, codes, maxlen = heads[sel]
        if codes is None:
            parts.append(f"    {{0, 0, 0, 0, 0, nullptr, nullptr}},  // {sel}")
        elif codes in TWO_LEVEL_TABLES:
            parts.append(f"    {{2, {lin}, {xs}, {ys}, {FIRST_WIDTH}, {names[codes]}, huffmanlengths_{codes}}},  // {sel}")
        else:
            parts.append(f"    {{1, {lin}, {xs}, {ys}, {maxlen}, {names[codes]}, huffmanlengths_{codes}}},  // {sel}")
    parts.append("};")
    parts.append(f"const HuffmanTableDesc huffmanTable_quadA_g = {{1, 0, 0, 0, {quad_width}, huffmantable_quadA, nullptr}};")
    parts.append("")

    # Long-block scale-factor bands; the L rows (24000 Hz with 332 at boundary 18, as lame writes).
    bands = {}
    for f in data_lines(os.path.join(src, "scalefactor_bands.txt")):
        if f[0] == "L":
            bands[int(f[1])] = [int(v) for v in f[3:]]
    if sorted(bands) != list(range(9)) or any(len(r) != 23 for r in bands.values()):
        sys.exit("scalefactor_bands.txt needs 9 long rows of 23 boundaries")
    parts.append("// 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000 Hz")
    parts.append("const uint32_t bandIndex_long_g[9][23] = {")
    for r in range(9):
        parts.append("    {" + ", ".join(str(v) for v in bands[r]) + "},")
    parts.append("};")
    parts.append("")

    slen = {}
    nsfb = {}
    for f in data_lines(os.path.join(src, "scalefactor_lengths.txt")):
        if f[0] == "SLEN":
            slen[int(f[1])] = (int(f[2]), int(f[3]))
        elif f[0] == "NSFB":
            nsfb[(int(f[2]), int(f[1]))] = [int(v) for v in f[3:7]]
    if sorted(slen) != list(range(16)) or len(nsfb) != 18:
        sys.exit("scalefactor_lengths.txt needs 16 SLEN and 18 NSFB lines")
    # The scale-factor reader stores exactly this many values per block class: 21 long bands,
    # 12 short bands x 3 windows, or 6 long bands and 9 short bands x 3 windows.
    for (k, c), row in sorted(nsfb.items()):
        if sum(row) != (21, 36, 33)[k]:
            sys.exit(f"NSFB case {c} class {k}: {sum(row)} values do not fill the bands of the class")
    parts.append("const uint32_t slen1[16] = {" + ", ".join(str(slen[i][0]) for i in range(16)) + "};")
    parts.append("const uint32_t slen2[16] = {" + ", ".join(str(slen[i][1]) for i in range(16)) + "};")
    parts.append("")
    parts.append("// [block class: not short, short, mixed][case][partition]")
    parts.append("const uint32_t stab[3][6][4] = {")
    for k in range(3):
        rows = ", ".join("{" + ", ".join(str(v) for v in nsfb[(k, c)]) + "}" for c in range(6))
        parts.append(f"    {{{rows}}},")
    parts.append("};")
    parts.append("")

    rates = {}
    freqs = {}
    for f in data_lines(os.path.join(src, "bitrates.txt")):
        if f[0] == "BR":
            rates[(f[1], f[2])] = [int(v) for v in f[3:19]]
        elif f[0] == "FS":
            freqs[f[1]] = [int(v) for v in f[3:7]]
    parts.append("// kbit/s [MPEG-1, lower sampling rates][layer, 0 unused][bit-rate index]")
    parts.append("const int bitrates[2][4][16] = {")
    for version in ("MPEG1", "LSF"):
        parts.append("    {")
        parts.append("        {" + ", ".join("0" for _ in range(16)) + "},")
        for layer in ("I", "II", "III"):
            parts.append("        {" + ", ".join(str(v) for v in rates[(version, layer)]) + "},")
        parts.append("    },")
    parts.append("};")
    parts.append("const uint32_t frequencies[4] = {" + ", ".join(str(v) for v in freqs["MPEG1"]) + "};")
    parts.append("")
    # Header and side-information layout constants (not part of the code lists).
    parts.append("// layer number by the two layer bits of the header (00 is reserved)")
    parts.append("const int layers[4] = {0, 3, 2, 1};")
    parts.append("// main_data_begin, private bits with 1 and with 2 channels, scalefac_compress;")
    parts.append("// MPEG-1, then MPEG-2 and 2.5")
    parts.append("const uint32_t bitcount[2][4] = {{9, 5, 3, 4}, {8, 1, 2, 9}};")

    with open(args.output, "w", encoding="ascii") as f:
        f.write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
