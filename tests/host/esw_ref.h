#pragma once
// Expected values for the switch driver tests from an independent
// transcription (tests/host/esw_ref.py), generated at build time.

#include <cstdint>

struct EswText { int code; const char *soc; const char *bcm; };
struct EswName { uint32_t key; const char *name; };
// ability in; rv; whether register 4 / 9 was written and with what.
struct EswAdvSet { int ge; uint32_t ability; int rv; int w4; uint32_t r4; int w9; uint32_t r9; };
struct EswAdvGet { int ge; uint32_t r4, r9, ability; };
struct EswAn { uint32_t r4, r5, r1, r15, r9, r10; int rv, speed, duplex; };
struct EswGbp {
	uint32_t size; int banks, width; uint32_t dev, rev, before;
	int rv, written; uint32_t after;
};
struct EswWrite { uint32_t addr, value; };
// A MAC group's registers (offsets from base) before and after init.
struct EswMacInit { int port, n; uint32_t base; uint32_t off[9], before[9], after[9]; };
// Filter processor words: a MAC meter rule for (MAC, meter, position), a
// steering rule for (port, peer).
struct EswFpRule { uint8_t mac[6]; uint32_t meter; int pos; uint32_t w[19]; };
struct EswSteer { int port, peer; uint32_t w[19]; };

extern const EswText esw_ref_texts[];
extern const int esw_ref_ntexts;
extern const char *const esw_ref_ops[26];
extern const EswName esw_ref_regs[];
extern const int esw_ref_nregs;
extern const EswName esw_ref_counters[42];
extern const EswAdvSet esw_ref_adv_set[];
extern const int esw_ref_nadv_set;
extern const EswAdvGet esw_ref_adv_get[];
extern const int esw_ref_nadv_get;
extern const EswAn esw_ref_an[];
extern const int esw_ref_nan;
extern const EswGbp esw_ref_gbp[];
extern const int esw_ref_ngbp;
extern const EswWrite esw_ref_mmu[];
extern const int esw_ref_nmmu;
extern const uint32_t esw_ref_counter_addrs[26][42];
extern const EswMacInit esw_ref_mac_init[];
extern const int esw_ref_nmac_init;
extern const EswFpRule esw_ref_mac_rules[];
extern const int esw_ref_nmac_rules;
extern const uint32_t esw_ref_port_rules[2][8][19];
extern const EswSteer esw_ref_steer[];
extern const int esw_ref_nsteer;
extern const uint32_t esw_ref_refresh[101];
extern const uint32_t esw_ref_meter_words[101][2];
extern const uint32_t esw_ref_mask_mac[19];
extern const uint32_t esw_ref_mask_port14[19];
extern const uint32_t esw_ref_mask_port15[19];
extern const uint32_t esw_ref_mask_steer[19];
extern const uint32_t esw_ref_catch_all[19];
