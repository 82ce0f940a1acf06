// What the ATA disk reads from IDENTIFY data: the version, the size and
// geometry, and the vendor and product of the model.

#include "dev/ata/ata-all.h"

#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" int ad_version(uint16_t version)
{
	if (version == 0xffff)
		return 0;
	for (int bit = 15; bit >= 0; bit--)
		if (version & (1u << bit))
			return bit;
	return 0;
}

// Capacity in sectors and the firmware geometry; `use_chs` when the device
// cannot be addressed by LBA.
extern "C" void ad_geometry(const uint16_t *p, uint64_t *capacity, uint8_t *heads,
			   uint8_t *sectors, int *use_chs)
{
	if (p[53] & 0x01) {
		*heads = (uint8_t)p[55];
		*sectors = (uint8_t)p[56];
		*capacity = (uint32_t)p[57] | (uint32_t)p[58] << 16;
	} else {
		*heads = (uint8_t)p[3];
		*sectors = (uint8_t)p[6];
		*capacity = (uint64_t)p[1] * p[3] * p[6];
	}
	uint64_t lbasize = (uint32_t)p[60] | (uint32_t)p[61] << 16;
	*use_chs = ad_version(p[80]) == 0 || lbasize == 0;
	if (p[1] == 16383 || *capacity < lbasize)
		*capacity = lbasize;
	uint64_t lba48 = (uint64_t)p[100] | (uint64_t)p[101] << 16 | (uint64_t)p[102] << 32 |
			 (uint64_t)p[103] << 48;
	if ((p[83] & 0x0400) && lba48 > 268435455)
		*capacity = lba48;
}

// Vendor and product of the model: split at its first blank, else at its
// first '-'; "ST" models without one are Seagate's.
extern "C" void ad_split_model(const char *model, char *vendor, size_t vlen, char *product,
			       size_t plen)
{
	// the field need not end inside its 40 bytes
	char m[ATA_ID_MODEL_LEN + 1];
	size_t len = strnlen(model, ATA_ID_MODEL_LEN);
	memcpy(m, model, len);
	m[len] = '\0';
	char *sep = strchr(m, ' ');
	if (sep == nullptr)
		sep = strchr(m, '-');
	if (sep != nullptr) {
		*sep = '\0';
		snprintf(vendor, vlen, "%s ", m);
		size_t room = ATA_ID_MODEL_LEN - strlen(vendor);
		strlcpy(product, sep + 1, room + 1 < plen ? room + 1 : plen);
	} else {
		strlcpy(vendor, strncmp(m, "ST", 2) == 0 ? "Seagate " : "", vlen);
		strlcpy(product, m, plen);
	}
}

