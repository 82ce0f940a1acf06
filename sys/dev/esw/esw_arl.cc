// Switch address table: the reserved entry, insert, delete, lookup,
// delete-all, the message reporting modes and message logging.

#include "dev/esw/esw.h"
#include "i386/include/clock.h"
#include "sys/systm.h"

extern "C" {
// Zero until bcm56xx_soc_arl_init sets it to 5, so initialisation must come before any other
// insert or delete.
int _arl_override_srcblk;
// Zero before initialisation, which makes arl_lookup fail with SOC_E_INTERNAL without touching the
// chip.
int _arl_lookup_tries;
}

namespace {

// The all-ones address with VLAN 0xfff is the reserved entry. Initialisation inserts it,
// arl_lookup reads it as "not found", and its VLAN is what arl_entry_valid rejects.
const uint8_t arl_war_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint16_t arl_war_vlan = 0xfff;
constexpr uint32_t ARL_LOOKUP_ADDR = 0x2200000;
constexpr uint32_t ARL_TABLE_ADDR = 0x2000000;

void entry_mac(const struct arl_entry *e, uint8_t *mac)
{
	// Address bytes are packed from the low end: bytes 0 to 3 come from w[0], bytes 4 and 5 from
	// the low half of w[1]. Byte 5, for example, is w[1] >> 8.
	for (int i = 0; i < 6; i++)
		mac[i] = (uint8_t)(e->w[i / 4] >> (8 * (i % 4)));
}

uint16_t entry_vlan(const struct arl_entry *e) { return (uint16_t)((e->w[1] >> 16) & 0xfff); }
int entry_port(const struct arl_entry *e) { return (int)(e->w[2] >> 15 & 0x3f); }
bool entry_static(const struct arl_entry *e) { return (e->w[2] & 0x8) != 0; }

int arl_cmd(int op, const struct arl_entry *e, int words)
{
	// The entry follows the header directly, with no address word. Insert sends all three entry
	// words, while delete sends only the two that hold the MAC and VLAN key.
	uint32_t msg[CMIC_SCHAN_WORDS] = {
		schan_header((uint32_t)op, 0, (uint32_t)(_arl_override_srcblk % 64), 0)};
	for (int i = 0; i < words; i++)
		msg[1 + i] = e->w[i];
	cmic_lock_memory(0);
	int rv = cmic_schan_op(msg, words + 1, 0);
	cmic_unlock_memory(0);
	return rv;
}

void msg_dump_if(uint32_t bit, const uint32_t *msg, int n)
{
	if (global_log_flag & bit)
		cmic_dump_schan_msg(msg, n);
}

} // namespace

extern "C" {

void arl_entry_make(struct arl_entry *e, const uint8_t *mac, uint16_t vlan, int port,
		    int is_static)
{
	// Example: bytes 00 11 22 33 44 55, VLAN 5, port 3, static give w[0] = 0x33221100, w[1] =
	// 0x00055544 and w[2] = 0x18000 | 0x8 = 0x18008.
	e->w[0] = (uint32_t)mac[0] | (uint32_t)mac[1] << 8 | (uint32_t)mac[2] << 16 |
		  (uint32_t)mac[3] << 24;
	e->w[1] = (uint32_t)mac[4] | (uint32_t)mac[5] << 8 | (uint32_t)(vlan & 0xfff) << 16;
	e->w[2] = ((uint32_t)port & 0x3f) << 15 | (is_static ? 0x8u : 0);
}

// Only the VLAN is tested, so any entry with VLAN 0xfff counts as invalid whatever its MAC is.
int arl_entry_valid(const struct arl_entry *e) { return entry_vlan(e) != 0xfff; }

int arl_insert(const struct arl_entry *e) { return arl_cmd(SCHAN_ARL_INSERT_CMD, e, 3); }
int arl_delete(const struct arl_entry *e) { return arl_cmd(SCHAN_ARL_DELETE_CMD, e, 2); }

int bcm56xx_soc_arl_init(void)
{
	// Must precede the insert below, because arl_cmd builds its header from this variable.
	_arl_override_srcblk = 5;
	_arl_lookup_tries = 1;
	struct arl_entry e;
	arl_entry_make(&e, arl_war_mac, arl_war_vlan, 0, 1);
	return arl_insert(&e);
}

int arl_lookup(const struct arl_entry *key, struct arl_entry *out)
{
	if (_arl_lookup_tries <= 0)
		return SOC_E_INTERNAL;
	for (int t = 1; t <= _arl_lookup_tries; t++) {
		// Built afresh on every try, since cmic_schan_op overwrites the request with the reply.
		uint32_t msg[CMIC_SCHAN_WORDS] = {schan_header(SCHAN_ARL_LOOKUP_CMD, 0, 5, 8),
						  ARL_LOOKUP_ADDR, key->w[0], key->w[1]};
		msg_dump_if(ESW_DBG_ARL, msg, 4);
		int rv = cmic_schan_op(msg, 4, 4);
		if (rv < 0)
			return rv;
		if (schan_opcode(msg[0]) != SCHAN_READ_MEM_ACK) {
			if (global_log_flag & ESW_DBG_ERR)
				printf("arl_lookup ERROR: invalid S-Channel reply, expected "
				       "READ_MEMORY_ACK:\n");
			cmic_dump_schan_msg(msg, 4);
			return SOC_E_INTERNAL;
		}
		msg_dump_if(ESW_DBG_ARL, msg, 4);
		for (int i = 0; i < 3; i++)
			out->w[i] = msg[1 + i];
		uint8_t mac[6];
		entry_mac(out, mac);
		bool mac_zero = true, mac_ones = true;
		for (uint8_t b : mac) {
			mac_zero &= b == 0;
			mac_ones &= b == 0xff;
		}
		uint16_t vlan = entry_vlan(out);
		// Both parts must match: a broadcast address in an ordinary VLAN is a normal result and
		// must not be reported as missing.
		if (vlan == arl_war_vlan && mac_ones) {
			if (global_log_flag & ESW_DBG_ARL)
				printf("ARL lookup: not found\n");
			return 0;
		}
		// An entry with VLAN 0 and an all-zero MAC is no answer and uses up a try. With the
		// initial count of 1, the first such reply already ends in SOC_E_INTERNAL.
		if (vlan != 0 || !mac_zero)
			return 1;
		if (global_log_flag & ESW_DBG_ARL)
			printf("ARL lookup: retrying\n");
	}
	return SOC_E_INTERNAL;
}

int arl_delete_all(int force)
{
	// The index advances only past static entries that are kept. After a delete the same index is
	// read again, which relies on the table moving the next entry down into the freed slot. The
	// first invalid entry ends the walk early.
	for (int i = 1; i <= 8191;) {
		if (global_log_flag & ESW_DBG_MEM)
			printf("Read ARL.%d[%d]\n", 0, i);
		struct arl_entry e;
		int rv = cmic_read_memory(ARL_TABLE_ADDR + (uint32_t)i, 3, e.w);
		if (rv < 0) {
			if (global_log_flag & ESW_DBG_ERR)
				printf("arl_delete_all ERROR: read index %d failed\n", i);
			return rv;
		}
		if (!arl_entry_valid(&e))
			return 0;
		if (entry_static(&e) && !force) {
			i++;
			continue;
		}
		if ((rv = arl_delete(&e)) < 0) {
			if (global_log_flag & ESW_DBG_ERR)
				printf("arl_delete_all ERROR: delete index %d failed\n", i);
			return rv;
		}
	}
	return 0;
}

int arl_mode(int mode)
{
	if (mode < 0 || mode > 3)
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	// Mode 3 (address-table DMA) is not offered: nothing consumes the
	// buffer and the chip would need its bus address.
	if (mode == 3)
		return SOC_E_UNAVAIL;
	// The interrupt bits go off before the message path is reconfigured. Mode 2 turns 0x6 back on,
	// a subset of 0x66; modes 0 and 1 leave all of them off.
	cmic_irq_disable(0x66);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x8b);
	esw_delay_us(1000);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x06);
	esw_delay_us(1000);
	for (uint32_t c = 0x02; c <= 0x05; c++)
		cmic_pci_setreg(CMIC_SCHAN_CTRL, c);
	cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0c);
	bcm56xx_scp->arl_mode = mode;
	switch (mode) {
	case 1:
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0b);
		break;
	case 2:
		cmic_irq_enable(0x6);
		cmic_pci_setreg(CMIC_SCHAN_CTRL, 0x0b);
		break;
	default:
		break;
	}
	return 0;
}

void arl_key_dump(const char *prefix, const struct arl_entry *e, const char *suffix)
{
	if (!(global_log_flag & ESW_DBG_ARLMSG))
		return;
	uint8_t m[6];
	entry_mac(e, m);
	// Bytes are printed from m[5] down to m[0], the reverse of the order arl_entry_make takes them
	// in.
	printf("%s VLAN=0x%03x MAC=0x%02x%02x%02x%02x%02x%02x PORT=0x%x%s", prefix,
	       entry_vlan(e), m[5], m[4], m[3], m[2], m[1], m[0], entry_port(e), suffix);
}

void arl_l2tab_add(const struct arl_entry *e) { arl_key_dump("arl_l2tab_add : ", e, "\n"); }
void arl_l2tab_delete(const struct arl_entry *e) { arl_key_dump("arl_l2tab_del : ", e, "\n"); }

void arl_process_msg(const uint32_t *msg)
{
	// The entry sits in words 1 to 3 behind the header, the same layout arl_cmd sends for an
	// insert. Handling a message only logs it; no table is updated.
	struct arl_entry e = {{msg[1], msg[2], msg[3]}};
	switch (schan_opcode(msg[0])) {
	case SCHAN_ARL_INSERT_CMD:
		arl_l2tab_add(&e);
		if (global_log_flag & ESW_DBG_ARLMSG) {
			printf("Received ARL insert message :\n");
			cmic_dump_schan_msg(msg, 4);
		}
		break;
	case SCHAN_ARL_DELETE_CMD:
		arl_l2tab_delete(&e);
		if (global_log_flag & ESW_DBG_ARLMSG) {
			printf("Received ARL delete message :\n");
			cmic_dump_schan_msg(msg, 4);
		}
		break;
	default:
		if (global_log_flag & ESW_DBG_ERR) {
			printf("Unexpected ARL message :\n");
			cmic_dump_schan_msg(msg, 4);
		}
		break;
	}
}

int smc_arl(const struct arl_entry *a, const struct arl_entry *b)
{
	// The VLAN decides first, then the MAC bytes from index 0 up. Port and static flag are
	// ignored, so entries with the same key compare equal. The values are at most 4095, so the
	// subtraction cannot overflow.
	int va = entry_vlan(a), vb = entry_vlan(b);
	if (va != vb)
		return va - vb;
	uint8_t ma[6], mb[6];
	entry_mac(a, ma);
	entry_mac(b, mb);
	for (int i = 0; i < 6; i++)
		if (ma[i] != mb[i])
			return (int)ma[i] - (int)mb[i];
	return 0;
}

} // extern "C"
