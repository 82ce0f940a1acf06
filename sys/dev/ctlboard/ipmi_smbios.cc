// The SMBIOS IPMI device-information structure (type 38) and the bounded
// table walk that finds it: the firmware's counts and lengths are not
// trusted past the table's end.
#define IPMI_PURE
#include "dev/ctlboard/ipmi.h"

#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

constexpr int T38_MIN_LEN = 0x10;     // through the base address
constexpr int SMBIOS_MAX_STRINGS = 19;

uint64_t le64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

// Pointers to the structure's strings (at most max, null-terminated), all
// inside [s, end); returns the byte after the set, or null when the set
// does not end inside the table.
const uint8_t *get_strings(const uint8_t *s, const uint8_t *end, const char **list, int max)
{
	int n = 0;
	if (end - s >= 2 && s[0] == 0 && s[1] == 0) {
		list[0] = nullptr;
		return s + 2;   // empty set: one extra zero byte
	}
	while (s < end) {
		const uint8_t *z = s;
		while (z < end && *z != 0)
			z++;
		if (z == end)
			return nullptr;
		if (z == s)
			break;   // the set's closing zero
		if (n < max)
			list[n++] = reinterpret_cast<const char *>(s);
		s = z + 1;
	}
	list[n] = nullptr;
	return s < end ? s + 1 : nullptr;
}

bool smbios_cksum(const uint8_t *p, size_t len)
{
	uint8_t sum = 0;
	for (size_t i = 0; i < len; i++)
		sum = (uint8_t)(sum + p[i]);
	return sum == 0;
}

} // namespace

extern "C" void smbios_t38_proc_info(const uint8_t *p, struct ipmi_get_info *info)
{
	memset(info, 0, sizeof(*info));
	int len = p[1];
	uint64_t base = le64(p + 8);
	uint8_t mod = len > 16 ? p[16] : 0;
	switch (p[4]) {
	case KCS_MODE:
	case SMIC_MODE:
		if (mod >> 6 == 3) {
			printf("SMBIOS: Invalid register spacing\n");
			return;
		}
		info->offset = (int[]){1, 4, 16}[mod >> 6];
		info->address = (base & ~1ull) | ((mod >> 4) & 1);
		info->io_mode = (int)(base & 1);
		break;
	case SSIF_MODE:
		if (base & ~0xffull) {
			printf("SMBIOS: Invalid SSIF SMBus address, using BMC I2C slave address instead\n");
			info->address = p[6] >> 1;
		} else
			info->address = base >> 1;
		break;
	case BT_MODE:
		break;   // kept for the attachments to name it; nothing else read
	default:
		return;
	}
	if (len > 17) {
		if (p[17] <= 15)
			info->irq = p[17];
		else
			printf("SMBIOS: Non-ISA IRQ %d for IPMI\n", p[17]);
	}
	info->iface_type = p[4];
}

extern "C" void smbios_run_table(const uint8_t *table, size_t len, int n,
				 struct ipmi_get_info *info)
{
	memset(info, 0, sizeof(*info));
	const uint8_t *end = table + len;
	const char *strings[SMBIOS_MAX_STRINGS + 1];
	for (const uint8_t *p = table; n-- > 0 && end - p >= 4;) {
		int flen = p[1];
		if (flen < 4 || end - p < flen)
			break;   // no header, or a formatted area past the end
		if (p[0] == 38 && flen >= T38_MIN_LEN)
			smbios_t38_proc_info(p, info);
		p = get_strings(p + flen, end, strings, SMBIOS_MAX_STRINGS);
		if (p == nullptr)
			break;
	}
}

extern "C" int ipmi_smbios_entry(const uint8_t *area, size_t len, uint32_t *table_pa,
				 uint16_t *table_len, uint16_t *nstruct)
{
	for (size_t off = 0; off + 32 <= len; off += 16) {
		const uint8_t *e = area + off;
		if (memcmp(e, "_SM_", 4) != 0)
			continue;
		if (e[5] < 30 || e[5] > len - off || !smbios_cksum(e, e[5]))
			return 0;
		*table_len = (uint16_t)(e[22] | e[23] << 8);
		*table_pa = (uint32_t)e[24] | (uint32_t)e[25] << 8 | (uint32_t)e[26] << 16 |
			    (uint32_t)e[27] << 24;
		*nstruct = (uint16_t)(e[28] | e[29] << 8);
		return 1;
	}
	return 0;
}
