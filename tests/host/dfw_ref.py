#!/usr/bin/env python3
"""Firewall filter images for the host test, from the small compiler in
tests/dfw_enc.py (Python's struct): validator rows (each broken image with
the statistic it must count) in both byte orders where it matters, and
random rule sets with their rules, which the test's own reference
evaluator runs beside the interpreter. Little-endian host (i386)."""

import argparse
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dfw_enc as E  # noqa: E402

STAT = {n: i + 6 for i, n in enumerate(
    "bad_version bad_magic bad_size bad_segsize no_text bad_action bad_counter bad_policer "
    "bad_directory_offset bad_termination multiple_reference ins_unreached jtree_sequential "
    "truncated bad_branch bad_data_offset branch_too_far branch_into_jtree noref_termination "
    "bad_jtree_bit bad_jtree_pointer jtree_exec jtree_misalign jtree_interleaved "
    "jtree_bad_nexthop jtree_section_loop".split())}


def base():
    p = E.Program(name="base", ident=b"base")
    p.counters = ["tcp"]
    p.term([(1, 16, 0, 0, 6, 0)], E.Entry(0, flags=1, counter=0))
    return p


def raw(code, chip=0, **kw):
    """An image whose code is given word by word (no terms)."""
    p = E.Program(chip=chip, name="raw")
    p.default = None
    return p.image(code=code, **kw)[0]


def entry_at(action, word):
    def fix(entries, code):
        e = E.Entry(action)
        e.code_off = 4 * word
        entries.append(e)
    return fix


def jt(off, bit, kind, dist):
    return 0xc | (off << 4) | (bit << 10) | (kind << 19) | (dist << 21)


def desc(bit, kind, dist):
    return bit | (kind << 9) | (dist << 11)


def kind1_chain(n):
    """n nested kind-1 nodes at bits 0..n-1 over a 64-byte key, then a leaf."""
    code = [jt(0, 0, 1, 1), 4]
    for k in range(n):
        nw = (k + 31) // 32
        # desc0 -> the next node right after this node's leaf; desc1 empty.
        code += [desc(k + 1, 1 if k + 1 < n else 2, 1 + 1 + nw), 0x1ff, 0xc] + [0] * nw
    code += [0xc] + [0] * ((n + 31) // 32)
    return code


def one_entry_list(img, value):
    """img (host order, no entry list) with an entry list of one word."""
    lens = {o: struct.unpack_from("<I", img, o)[0] for o in (284, 288, 300, 304, 308, 312, 316)}
    assert lens[316] == 0
    at = E.HDR + sum(lens[o] for o in (284, 288, 304, 308, 312, 300))
    out = bytearray(img[:at] + struct.pack("<I", value) + img[at:])
    struct.pack_into("<I", out, 316, 4)
    return bytes(out)


def patch_words(img, swapped, words):
    """Words the validator only byte-swaps, written in the image's order."""
    out = bytearray(img)
    for off, v in words:
        struct.pack_into(">I" if swapped else "<I", out, off, v)
    return bytes(out)


def check_cases():
    cs = []
    add = lambda name, img, ok, stat=None: cs.append((name, img, ok, STAT[stat] if stat else -1))
    b = base()
    img = b.image()[0]
    add("valid", img, 1)
    add("valid_swapped", b.image(swapped=True)[0], 1)
    add("below_header", img[:300], 0, "bad_size")
    add("bad_version", b.image(version=3)[0], 0, "bad_version")
    add("bad_magic", b.image(magic=0x12345678)[0], 0, "bad_magic")
    add("size_mismatch", img + bytes(4), 0, "bad_size")
    add("size_sum_wraps", b.image(lens={300: (1 << 32) - 4, 332: 4})[0], 0, "bad_size")
    add("dir_not_52", b.image(lens={284: 51, 300: 1})[0], 0, "bad_segsize")
    # Each other section whose length is not whole entries, one at a time;
    # the image grows by the odd bytes so the size still adds up.
    code_len = struct.unpack_from("<I", img, 328)[0]
    for name, lens, extra in (("ri_not_133", {288: 1}, 1), ("counters_not_144", {304: 145}, 1),
                              ("policers_not_176", {308: 1}, 1),
                              ("code_not_words", {328: code_len + 2}, 2),
                              ("trailer_not_words", {332: 2}, 2),
                              ("entry_list_not_words", {316: 2}, 2)):
        add(name, b.image(lens=lens, size=len(img) + extra)[0], 0, "bad_segsize")
    add("no_text", raw([], lens={}), 0, "no_text")
    sp = E.Program(name="short", flags=0x10)
    add("short_layout", sp.image()[0], 1)
    add("short_layout_with_trailer", sp.image(lens={332: 4})[0] + bytes(0), 0, "bad_segsize")
    bad = base()
    bad.terms[0][1].action = 9
    add("bad_action", bad.image()[0], 0, "bad_action")
    top = base()
    top.terms[0][1].action = 8   # the highest action is still one
    add("action_8", top.image()[0], 1)
    bad = base()
    bad.terms[0][1].counter = 1
    add("bad_counter", bad.image()[0], 0, "bad_counter")
    bad = base()
    bad.terms[0][1].flags = 0x10
    add("bad_policer", bad.image()[0], 0, "bad_policer")
    add("bad_directory_offset", b.image(fix=entry_at(0, 50))[0], 0, "bad_directory_offset")
    add("bad_termination", b.image(fix=entry_at(0, 0))[0], 0, "bad_termination")
    add("multiple_reference", b.image(fix=entry_at(0, 1))[0], 0, "multiple_reference")
    # The edges of a directory entry's terminal word: one just past the
    # code, a 4-form drop word (taken and rewritten), a word whose low
    # nibble is neither 4 nor 8; and a routing instance the table lacks.
    add("entry_at_code_end", b.image(fix=entry_at(0, 3))[0], 0, "bad_directory_offset")
    add("entry_on_drop_word", b.image(fix=entry_at(0, 2))[0], 1)

    def on_test_word(entries, code):
        code[2] = 0x5
        entry_at(0, 2)(entries, code)
    add("entry_on_masked_test", b.image(fix=on_test_word)[0], 0, "bad_termination")

    def on_byte_test(entries, code):
        code[2] = 0x9
        entry_at(0, 2)(entries, code)
    add("entry_on_byte_test", b.image(fix=on_byte_test)[0], 0, "bad_termination")
    nori = base()
    nori.terms[0][1].action = 4
    add("ri_index_past_table", nori.image()[0], 0, "bad_directory_offset")
    add("ins_unreached", raw([4, 4]), 0, "ins_unreached")
    add("jtree_sequential", raw([jt(8, 0, 2, 0), 0xc]), 0, "jtree_sequential")
    add("truncated_jump", raw([0x80]), 0, "truncated")
    add("truncated_operand", raw([3 | (8 << 6)]), 0, "truncated")
    add("byte_at_28", raw([1 | (28 << 6), 4]), 1)
    add("u16_at_28", raw([6 | (28 << 6), 0, 4]), 0, "bad_data_offset")
    add("u16_at_27", raw([6 | (27 << 6), 0, 4]), 1)
    add("data_position_28", raw([28 << 4, 2, 4]), 0, "bad_data_offset")
    add("branch_too_far", raw([(100 << 10), 4]), 0, "branch_too_far")
    add("noref_termination", raw([(5 << 10) | 8]), 0, "noref_termination")
    add("drop_bits_4_5", raw([0x14]), 0, "noref_termination")
    # Trees: a /8 with a /16 under it; one whose leaf tests more bits than the key has.
    t = E.Program(name="jt")
    t.jtree = (8, [(0x0a000000, 8, E.Entry(0)), (0x0a010000, 16, E.Entry(1))])
    add("jtree_example", t.image()[0], 1)
    add("jtree_example_swapped", t.image(swapped=True)[0], 1)
    add("leaf_past_key", raw([jt(26, 32, 2, 1), 4, 0xc, 0]), 0, "bad_jtree_bit")
    add("kind0_empty_child", raw([jt(8, 0, 0, 1), 4, 0x1ff, desc(0, 2, 0), 0xc, 0]), 0,
        "bad_jtree_pointer")
    add("kind1_empty_child", raw([jt(8, 0, 1, 1), 4, 0x1ff, desc(0, 2, 1), 0xc, 0xc, 0]), 1)
    add("jtree_misalign", raw([jt(8, 0, 0, 1), 4, desc(0, 2, 0), desc(0, 2, 0), 0xc]), 0,
        "jtree_misalign")
    add("jtree_interleaved", raw([jt(8, 0, 2, 2), jt(8, 0, 2, 2), 4, 0xc, 0xc]), 0,
        "jtree_interleaved")
    add("jtree_bad_nexthop", raw([jt(8, 0, 2, 1), 4, 0x1]), 0, "jtree_bad_nexthop")
    add("leaf_32_then_node", raw([jt(8, 0, 0, 1), 4, desc(32, 2, 1), desc(32, 2, 2), 0xc, 5,
                                  0xc, 6]), 1)
    add("leaf_64_with_pad", raw([jt(8, 64, 2, 1), 4, 0xc, 1, 2, 0], chip=0), 1)
    add("kind1_depth_32", raw(kind1_chain(32), chip=3), 1)
    add("kind1_depth_33", raw(kind1_chain(33), chip=3), 0, "bad_jtree_pointer")
    # Operand words that something branches to: 3 and 6 count nothing, 7 bad_branch.
    add("u32_operand_is_a_target", raw([1 | (8 << 6) | (1 << 12), 3 | (8 << 6), 0, 4]), 0)
    add("u16m_operand_is_a_target", raw([1 | (8 << 6) | (1 << 12), 6 | (8 << 6), 0, 4]), 0)
    add("u32m_operand_is_a_target", raw([1 | (8 << 6) | (2 << 12), 7 | (8 << 6), 0, 0, 4]), 0,
        "bad_branch")
    # Two paths into one word: the larger data offset is the one checked.
    add("larger_offset_wins", raw([1 | (0 << 6) | (2 << 12), 1 | (28 << 6) | (1 << 12), 4, 2, 4]),
        0, "bad_data_offset")
    # A second lookup into the same tree keeps the smaller bit budget.
    add("shared_root_smaller_budget", raw([jt(20, 100, 2, 2), jt(8, 100, 2, 1), 4, 0xc, 0, 0, 0,
                                           0]), 0, "bad_jtree_bit")
    add("shared_root_budget", raw([jt(20, 64, 2, 2), jt(8, 64, 2, 1), 4, 0xc, 0, 0]), 1)
    # One leaf behind two descriptors is checked at the longer prefix.
    add("leaf_two_lengths", raw([jt(8, 0, 0, 1), 4, desc(8, 2, 1), desc(200, 2, 0), 0xc, 0]), 0,
        "bad_jtree_bit")
    add("leaf_names_no_entry", raw([jt(8, 0, 2, 1), 4, 8]), 0, "noref_termination")
    add("empty_tree", raw([jt(8, 0x1ff, 0, 0), 4]), 1)
    add("empty_tree_root_past_code", raw([jt(8, 0x1ff, 0, 100), 4]), 0, "branch_too_far")
    add("branch_into_node", raw([1 | (8 << 6) | (2 << 12), jt(8, 0, 0, 1), 4, desc(0, 2, 1),
                                 desc(0, 2, 1), 0xc, 0xc]), 0, "branch_into_jtree")
    # Programs the interpreter cases run.
    add("drop_first", raw([4]), 1)
    for name, inv in (("byte_eq", 0), ("byte_eq_inverted", 1)):
        q = E.Program(name=name)
        q.term([(1, 16, 0, inv, 6, 0)], E.Entry(0, arg=1))
        add(name, q.image()[0], 1)
    q = E.Program(name="loop")
    always = (1, 0, 3, 0, 0, 0)  # (key[0] & 0) == 0: the default stays reachable
    q.term([always], E.Entry(5, next_term=0))
    add("next_term_loop", q.image()[0], 1)
    q = E.Program(name="loop_counted")
    q.counters = ["loops"]
    q.term([always], E.Entry(5, next_term=0, flags=1, counter=0))
    add("next_term_loop_counted", q.image()[0], 1)
    # A byte test that falls through to a jump over a drop, or skips to it.
    add("jump_over_drop", raw([1 | (1 << 12), 1 << 10, 4, 8], fix=entry_at(0, 3)), 1)
    # Marks and routing instances, chosen by key byte 16: 1 sets the
    # forwarding class 3 and DSCP 0x2e; 2 names the instance "blue"; 3 an
    # instance of kind 8 without a name (an accept).
    q = E.Program(name="marks")
    q.ris = [(1, "blue"), (8, "")]
    q.term([(1, 16, 0, 0, 1, 0)], E.Entry(0, flags=0x1000, fc=3, dscp=0x2e))
    q.term([(1, 16, 0, 0, 2, 0)], E.Entry(4, ri=0))
    q.term([(1, 16, 0, 0, 3, 0)], E.Entry(4, ri=1))
    add("marks_and_instances", q.image()[0], 1)
    q = E.Program(name="report_dialer")
    q.term([always], E.Entry(3, flags=0x4 | 0x4000 | 0x8, arg=9))
    add("report_dialer", q.image()[0], 1)
    # A tree whose only leaf (prefix length 0) continues at the word after
    # it with the data position at key byte 16, where a byte test chooses
    # between accept and drop; the tree's no-match path drops.
    add("jtree_continue", raw([jt(8, 0, 2, 1), 4, 16 << 4, 5 | (1 << 6) | (7 << 24), 8, 4],
                              fix=entry_at(0, 4)), 1)
    for name, shared in (("police_3000", 0), ("police_shared_a", 0x08), ("police_shared_b", 0x08)):
        q = E.Program(name=name, ident=name.encode(), flags=1)
        q.policers = [("pol", 0, 3000, shared, 0)]
        q.counters = ["hits"]
        q.term([always], E.Entry(0, flags=0x10 | 1, policer=0, counter=0))
        add(name, q.image()[0], 1)
    for name, cnames in (("cnt_v1", ["a", "b", "c"]), ("cnt_v2", ["c", "x", "a"])):
        q = E.Program(name=name, ident=name.encode())
        q.counters = cnames
        for k in range(3):
            q.term([(1, 16, 0, 0, k, 0)], E.Entry(0, flags=1, counter=k))
        add(name, q.image()[0], 1)
    for name in ("police_3000",):
        q = E.Program(name=name, ident=name.encode(), flags=1)
        q.policers = [("pol", 0x0102030405, 0x0a0b0c0d0e, 0, 0)]
        q.counters = ["hits"]
        q.term([always], E.Entry(0, flags=0x10 | 1, policer=0, counter=0))
        add("policer_order", q.image()[0], 1)
        add("policer_order_swapped", q.image(swapped=True)[0], 1)
        # Header words 292 and 296, directory words 28-36 and 44, the
        # policer's word 16: swapped though nothing reads them.
        pol = E.HDR + 52 + 144  # one entry, no instances, one counter
        ws = [(292, 0x01020304), (296, 0x05060708), (E.HDR + 28, 0x11121314),
              (E.HDR + 32, 0x15161718), (E.HDR + 36, 0x191a1b1c), (E.HDR + 44, 0x1d1e1f20),
              (pol + 16, 0x21222324)]
        add("opaque_words", patch_words(q.image()[0], False, ws), 1)
        add("opaque_words_swapped", patch_words(q.image(swapped=True)[0], True, ws), 1)
    # Every section present, each of its own length, so that every length
    # word of the header is converted where it lies: a routing instance,
    # the opaque sections and the trailer (raw bytes, left as they are).
    e = E.Program(name="every_section", ident=b"every")
    e.counters = ["c"]
    e.policers = [("p", 1000, 3000, 0, 0)]
    e.ris = [(8, ""), (4, "vrf-a")]
    e.term([(1, 16, 0, 0, 6, 0)], E.Entry(4, flags=0x1000 | 0x10 | 1, counter=0, policer=0, ri=1,
                                          dscp=46))
    opaque = {300: bytes(range(1, 9)), 312: bytes(range(20, 32)), 320: bytes(range(40, 44)),
              332: bytes(range(60, 76))}
    add("every_section", e.image(opaque=opaque, elist=[0, 2])[0], 1)
    add("every_section_swapped", e.image(swapped=True, opaque=opaque, elist=[0, 2])[0], 1)
    # Two entry points: word 0 and the default's terminal.
    add("entry_list", b.image(elist=[0, 2])[0], 1)
    add("entry_list_swapped", b.image(elist=[0, 2], swapped=True)[0], 1)
    add("entry_list_back", b.image(elist=[2, 0])[0], 1)
    add("entry_list_back_swapped", b.image(elist=[2, 0], swapped=True)[0], 1)
    # One entry is no list: its word names nothing, even past the code.
    add("entry_list_of_one", one_entry_list(img, 1000), 1)
    # Sound forms of what the format leaves open.
    nt = base()
    nt.terms[0][1].action = 5
    add("next_term_past_code", nt.image(fix=lambda es, c: setattr(es[0], "next_term", None)
                                        or setattr(es[0], "next_word", 1000))[0], 0,
        "branch_too_far")
    add("entry_list_past_code", b.image(elist=[0, 1000])[0], 0, "branch_too_far")
    add("flavor2_garbage", b.image(flavor=2, code=[0xffffffff, 7])[0], 1)
    cs.append(("unknown_chip", b.image(version=0x42)[0], 0, -2))
    fam = base()
    fam.family = 9
    cs.append(("unknown_family", fam.image()[0], 0, -2))
    return cs


def fix_next(entries, code):
    for e in entries:
        if e.action == 5 and e.next_term is None:
            e.next_word = 1000


# Random rule sets over the 29-byte key of layout 0.
def rand_cond(r, pool):
    op = r.choice([1, 1, 2, 3, 5, 6, 7])
    width = {1: 1, 2: 2, 3: 4, 5: 1, 6: 2, 7: 4}[op]
    off = r.randrange(0, 29 - width + 1)
    mode, inv = r.randrange(4), r.randrange(2)
    top = (1 << (8 * width)) - 1
    value = r.choice(pool) & top if r.random() < 0.7 else r.randrange(top + 1)
    mask = r.randrange(top + 1) if op in (5, 6, 7) else 0
    if r.random() < 0.5:
        mask = 0
    if op == 1:
        value &= 0xff
    return (op, off, mode, inv, value, mask)


def rand_entry(r, p, term, nterms):
    a = r.choice([0, 0, 1, 3, 5, 6])
    e = E.Entry(a, arg=r.randrange(256))
    if r.random() < 0.5:
        e.flags |= 1
        e.counter = len(p.counters)
        p.counters.append(f"c{len(p.counters)}")
    if a == 5:
        if term + 1 < nterms:
            e.next_term = r.randrange(term + 1, nterms)
        else:
            e.action = 0
    return e


def rand_prog(r, i):
    p = E.Program(name=f"r{i}", ident=bytes([i]))
    pool = [r.randrange(1 << 32) for _ in range(6)]
    n = r.randrange(1, 7)
    for t in range(n):
        conds = [rand_cond(r, pool) for _ in range(r.randrange(1, 4))]
        p.term(conds, rand_entry(r, p, t, n))
    if r.random() < 0.4:
        ps, seen = [], set()
        for _ in range(r.randrange(1, 12)):
            ln = r.choice([0, 8, 12, 16, 24, 32, r.randrange(33)])
            v = r.choice(pool) & E.mask_of(ln)
            if (v, ln) in seen:
                continue
            seen.add((v, ln))
            e = None if r.random() < 0.15 else E.Entry(r.choice([0, 1, 3, 6]), arg=r.randrange(256))
            ps.append((v, ln, e))
        p.jtree = (8, ps)
    p.default = None if r.random() < 0.5 else E.Entry(0, arg=7)
    return p, pool


def cbytes(b):
    return "{" + ",".join(str(x) for x in b) + "}"


def centry(e):
    if e is None:
        return "{0, 0, 0, 0, -1, 0}"
    nt = -1 if e.next_term is None else e.next_term
    return f"{{{e.action}, {e.arg}, {e.flags}u, {e.counter}u, {nt}, 1}}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    L = ['#include "dfw_ref.h"', "", "namespace {"]
    cs = check_cases()
    for i, c in enumerate(cs):
        L.append(f"const uint8_t chk{i}[] = {cbytes(c[1]) if c[1] else '{0}'};")
    r = random.Random(20260513)
    progs = [rand_prog(r, i) for i in range(60)]
    for i, (p, pool) in enumerate(progs):
        img = p.image()[0]
        sw = p.image(swapped=True)[0]
        L.append(f"const uint8_t img{i}[] = {cbytes(img)};")
        L.append(f"const uint8_t sw{i}[] = {cbytes(sw)};")
        terms = []
        for conds, e in p.terms:
            cc = ", ".join(f"{{{c[0]}, {c[1]}, {c[2]}, {c[3]}, {c[4]}u, {c[5]}u}}" for c in conds)
            terms.append(f"{{{len(conds)}, {{{cc}}}, {centry(e)}}}")
        L.append(f"const DfwRefTerm terms{i}[] = {{{', '.join(terms)}}};")
        ps = p.jtree[1] if p.jtree else []
        pv = ", ".join(f"{{{v}u, {ln}, {centry(e)}}}" for v, ln, e in ps) or "{0, 0, {}}"
        L.append(f"const DfwRefPrefix pfx{i}[] = {{{pv}}};")
    L += ["} // namespace", "", "const DfwCheckCase dfw_check_cases[] = {"]
    for i, c in enumerate(cs):
        L.append(f'    {{"{c[0]}", chk{i}, {len(c[1])}u, {c[2]}, {c[3]}}},')
    L += ["};", f"const unsigned dfw_check_ncases = {len(cs)};", "",
          "const DfwRefProg dfw_ref_progs[] = {"]
    for i, (p, pool) in enumerate(progs):
        ps = p.jtree[1] if p.jtree else []
        pl = ", ".join(f"{x}u" for x in pool)
        L.append(f'    {{"{p.name}", img{i}, sizeof img{i}, sw{i}, sizeof sw{i}, '
                 f"{len(p.terms)}, terms{i}, {1 if p.jtree else 0}, 8, {len(ps)}, pfx{i}, "
                 f"{centry(p.default)}, {len(p.counters)}u, {{{pl}}}}},")
    L += ["};", f"const unsigned dfw_ref_nprogs = {len(progs)};", ""]
    with open(a.out, "w") as f:
        f.write("\n".join(L))


if __name__ == "__main__":
    main()
