// The zone statistics as a reporting tool reads them: the binary
// vm.zone_stats stream decoded by byte offsets (a 16-byte stream header,
// then per zone a 120-byte type header and a 64-byte record per CPU),
// against vm.zone_count, the vm.zone text and the packet zones' own
// shape (item sizes, alignment masks, the packet zone sharing the mbuf
// keg, the cluster limit).

#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "t.h"

static unsigned char stats[1 << 17];
static size_t stats_len;

static uint32_t u32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int load(void)
{
	stats_len = sizeof(stats);
	return sysctlbyname("vm.zone_stats", stats, &stats_len, NULL, 0) == 0;
}

static size_t record_size(void)
{
	return 120 + 64 * (size_t)u32(stats + 4);
}

// The type header of the zone named so, or NULL.
static const unsigned char *zone(const char *name)
{
	uint32_t n = u32(stats + 8);
	for (uint32_t i = 0; i < n; i++) {
		const unsigned char *h = stats + 16 + i * record_size();
		if (h + record_size() > stats + stats_len)
			return NULL;
		if (strcmp((const char *)h, name) == 0)
			return h;
	}
	return NULL;
}

static void case_stream_shape(void)
{
	T_REQUIRE(load());
	int count = -1;
	size_t len = sizeof(count);
	T_REQUIRE(sysctlbyname("vm.zone_count", &count, &len, NULL, 0) == 0);
	CHECK_EQ(u32(stats), 1u);
	CHECK_EQ(u32(stats + 4), 1u);          // one processor
	CHECK_EQ(u32(stats + 8), (uint32_t)count);
	CHECK_EQ(u32(stats + 12), 0u);
	CHECKF(stats_len == 16 + (size_t)count * record_size(), "%u bytes for %d zones",
	       (unsigned)stats_len, count);
	// Every record: a terminated name, bucket size 0, zeroed reserved
	// words, and per-CPU records whose reserved bytes are zero.
	for (int i = 0; i < count; i++) {
		const unsigned char *h = stats + 16 + (size_t)i * record_size();
		CHECKF(memchr(h, 0, 32) != NULL && h[0] != 0, "record %d: name", i);
		CHECKF(u32(h + 64) == 0, "%s: bucket size %u", (const char *)h, u32(h + 64));
		CHECKF(u32(h + 68) <= 1, "%s: flags %u", (const char *)h, u32(h + 68));
		for (int b = 96; b < 120; b++)
			CHECKF(h[b] == 0, "%s: reserved byte %d", (const char *)h, b);
		const unsigned char *c = h + 120;
		for (int b = 24; b < 64; b++)
			CHECKF(c[b] == 0, "%s: per-CPU reserved byte %d", (const char *)h, b);
	}
}

// The packet zones: item size, alignment mask, the secondary flag (only
// the packet zone, which shares the mbuf keg) and the limits.
static void case_packet_zones(void)
{
	T_REQUIRE(load());
	static const struct {
		const char *name;
		uint32_t align, size, flags;
	} rows[] = {
	    {"mbuf", 255, 256, 0},
	    {"mbuf_packet", 255, 256, 1},
	    {"mbuf_cluster", 3, 2048, 0},
	    {"mbuf_jumbo_pagesize", 3, 4096, 0},
	    {"mbuf_jumbo_9k", 3, 9216, 0},
	    {"mbuf_jumbo_16k", 3, 16384, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const unsigned char *h = zone(rows[i].name);
		CHECKF(h != NULL, "no zone %s", rows[i].name);
		if (h == NULL)
			continue;
		CHECKF(u32(h + 32) == rows[i].align, "%s: align %u", rows[i].name, u32(h + 32));
		CHECKF(u32(h + 36) == rows[i].size, "%s: size %u", rows[i].name, u32(h + 36));
		CHECKF(u32(h + 40) >= rows[i].size, "%s: real size %u", rows[i].name, u32(h + 40));
		CHECKF(u32(h + 68) == rows[i].flags, "%s: flags %u", rows[i].name, u32(h + 68));
	}
	// The limits: items of one-page slabs, pages of a multi-page slab.
	int nmbclusters = 0, nmbufs = 0;
	size_t len = sizeof(int);
	T_REQUIRE(sysctlbyname("kern.ipc.nmbclusters", &nmbclusters, &len, NULL, 0) == 0);
	len = sizeof(int);
	T_REQUIRE(sysctlbyname("kern.ipc.nmbufs", &nmbufs, &len, NULL, 0) == 0);
	const unsigned char *cl = zone("mbuf_cluster"), *mb = zone("mbuf");
	T_REQUIRE(cl != NULL && mb != NULL);
	CHECKF(u32(cl + 48) >= (uint32_t)nmbclusters && u32(cl + 48) < (uint32_t)nmbclusters + 4,
	       "cluster limit %u for %d clusters (%u pages)", u32(cl + 48), nmbclusters,
	       u32(cl + 44));
	CHECKF(u32(mb + 48) >= (uint32_t)nmbufs && u32(mb + 48) < (uint32_t)nmbufs + 32,
	       "mbuf limit %u for %d mbufs", u32(mb + 48), nmbufs);
	// One-page slabs: the item limit is whole pages of items.
	CHECKF(u32(cl + 44) != 0 && u32(cl + 48) % u32(cl + 44) == 0,
	       "cluster limit %u over %u pages", u32(cl + 48), u32(cl + 44));
}

// The text table and the stream name the same zones, in the same order.
static void case_text_and_stream_agree(void)
{
	T_REQUIRE(load());
	static char text[1 << 16];
	size_t len = sizeof(text);
	T_REQUIRE(sysctlbyname("vm.zone", text, &len, NULL, 0) == 0);
	const char *p = strstr(text, "REQUESTS\n\n");
	T_REQUIRE(p != NULL);
	p += strlen("REQUESTS\n\n");
	uint32_t n = u32(stats + 8);
	for (uint32_t i = 0; i < n && *p != '\0'; i++) {
		const char *h = (const char *)(stats + 16 + i * record_size());
		size_t name = strlen(h) < 12 ? strlen(h) : 12;
		CHECKF(strncmp(p, h, name) == 0 && p[name] == ':', "zone %u: %.20s in the text, %s",
		       (unsigned)i, p, h);
		// The size column: the keg's item size.
		CHECKF((uint32_t)strtoul(p + 13, NULL, 10) == u32((const unsigned char *)h + 36),
		       "%s: size column", h);
		const char *nl = strchr(p, '\n');
		if (nl == NULL)
			break;
		p = nl + 1;
	}
}

static const struct t_case cases[] = {
    {"stream_shape", case_stream_shape},
    {"packet_zones", case_packet_zones},
    {"text_and_stream_agree", case_text_and_stream_agree},
};

int main(int argc, char **argv)
{
	return t_main(argc, argv, cases, T_COUNT(cases));
}
