// Media lists: selection by media word, the set and get media ioctls and
// the nominal rate table.

#include "net/if/if_media.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// ifmedia_baudrate stops at type 0, so that value marks the end of the table and cannot name a
// media type.
struct baud {
	uint8_t type;                      // the media word's low byte
	uint64_t rate;
};

constexpr baud ifmedia_baudrate_descriptions[] = {
    {0x23, 10000000},   {0x24, 10000000},   {0x25, 10000000},   {0x26, 100000000},
    {0x27, 100000000},  {0x28, 100000000},  {0x29, 100000000},  {0x2a, 100000000},
    {0x2b, 1000000000}, {0x2c, 10000000},   {0x2d, 10000000},   {0x2e, 1000000000},
    {0x2f, 1000000000}, {0x30, 1000000000}, {0x31, 1000000},    {0x32, 10000000000ull},
    {0x33, 10000000000ull}, {0x34, 10000000000ull}, {0x35, 2500000000ull}, {0x43, 4000000},
    {0x44, 16000000},   {0x45, 4000000},    {0x46, 16000000},   {0x63, 100000000},
    {0x64, 100000000},  {0x65, 100000000},  {0x83, 1000000},    {0x84, 2000000},
    {0x86, 2000000},    {0x87, 5500000},    {0x88, 11000000},   {0x85, 1000000},
    {0x89, 22000000},   {0x8a, 6000000},    {0x8b, 9000000},    {0x8c, 12000000},
    {0x8d, 18000000},   {0x8e, 24000000},   {0x8f, 36000000},   {0x90, 48000000},
    {0x91, 54000000},   {0x92, 72000000},   {0, 0},
};

int set_media(ifd_t *ifd, struct ifmedia_setreq *r, struct ifmedia_list *ifm)
{
	struct ifmedia_entry *match = ifmedia_match(ifm, r->ifr_media, ifm->ifm_mask);
	if (match == nullptr)
		return ENXIO;
	// A word with a subtype that is already in force needs no driver call.
	if ((r->ifr_media & 0x1f) != 0 && r->ifr_media == ifm->ifm_media && match == ifm->ifm_cur)
		return 0;
	// ifm_change is handed only the device, so the new choice must already be in the list when it
	// runs; the old one is put back if it fails.
	struct ifmedia_entry *old_cur = ifm->ifm_cur;
	uint32_t old_media = ifm->ifm_media;
	ifm->ifm_cur = match;
	ifm->ifm_media = r->ifr_media;
	int error = ifm->ifm_change != nullptr ? ifm->ifm_change(ifd) : 0;
	if (error != 0) {
		ifm->ifm_cur = old_cur;
		ifm->ifm_media = old_media;
	}
	return error;
}

// ifm_count carries the room in and the number out. With five entries listed, a count of 0 returns
// 5 and copies nothing; a count of 3 copies three words and returns E2BIG; a count of 9 is cut to
// 5; a negative count gives EINVAL.
int get_media(ifd_t *ifd, struct ifmediareq *r, struct ifmedia_list *ifm)
{
	uint32_t cur = ifm->ifm_cur != nullptr ? ifm->ifm_cur->ifm_media : 2;
	r->ifm_current = r->ifm_active = cur;
	r->ifm_mask = ifm->ifm_mask;
	r->ifm_status = 0;
	// Runs after the defaults are set, so the driver's values win.
	if (ifm->ifm_status != nullptr)
		ifm->ifm_status(ifd, r);
	int n = 0;
	for (struct ifmedia_entry *e = ifm->ifm_list; e != nullptr; e = e->ifm_next)
		n++;
	if (r->ifm_count > n)
		r->ifm_count = n;
	if (r->ifm_count < 0)
		return EINVAL;
	// An empty list also lands here, as any positive count was cut to 0.
	if (r->ifm_count == 0) {
		r->ifm_count = n;
		return 0;
	}
	int c = r->ifm_count;
	auto *words = (uint32_t *)malloc((size_t)c * sizeof(uint32_t), M_TEMP, M_NOWAIT);
	if (words == nullptr)
		return ENOMEM;
	struct ifmedia_entry *e = ifm->ifm_list;
	for (int i = 0; i < c; i++, e = e->ifm_next)
		words[i] = e->ifm_media;
	// The loop leaves e on the first entry not copied, so null means the whole list went out. A
	// copyout error takes precedence.
	int error = e != nullptr ? E2BIG : 0;
	if (int ce = copyout(words, r->ifm_ulist, (size_t)c * sizeof(uint32_t)))
		error = ce;
	free(words, M_TEMP);
	r->ifm_count = c;
	return error;
}

} // namespace

extern "C" {

// Forgets any entries without freeing them, so a list in use needs ifmedia_removeall first.
void ifmedia_init(struct ifmedia_list *ifm, uint32_t mask, ifm_change_cb_t change,
		  ifm_stat_cb_t status)
{
	ifm->ifm_list = nullptr;
	ifm->ifm_cur = nullptr;
	ifm->ifm_media = 0;
	ifm->ifm_mask = mask;
	ifm->ifm_change = change;
	ifm->ifm_status = status;
}

void ifmedia_add(struct ifmedia_list *ifm, uint32_t media, uint32_t data, void *aux)
{
	auto *e = (struct ifmedia_entry *)malloc(sizeof(struct ifmedia_entry), M_IFADDR, M_NOWAIT);
	if (e == nullptr)
		panic("ifmedia_add: can't malloc entry");
	e->ifm_media = media;
	e->ifm_data = data;
	e->ifm_aux = aux;
	e->ifm_next = ifm->ifm_list;
	// Each ifm_prevp holds the address of the pointer that leads to its entry, so the old head now
	// refers to the new entry's ifm_next.
	if (e->ifm_next != nullptr)
		e->ifm_next->ifm_prevp = &e->ifm_next;
	e->ifm_prevp = &ifm->ifm_list;
	ifm->ifm_list = e;
}

void ifmedia_list_add(struct ifmedia_list *ifm, const struct ifmedia_entry *lp, int count)
{
	// Each entry is put at the front, so the added run ends up in reverse: lp[count - 1] becomes
	// the head.
	for (int i = 0; i < count; i++)
		ifmedia_add(ifm, lp[i].ifm_media, lp[i].ifm_data, lp[i].ifm_aux);
}

void ifmedia_set(struct ifmedia_list *ifm, uint32_t media)
{
	struct ifmedia_entry *match = ifmedia_match(ifm, media, ifm->ifm_mask);
	if (match == nullptr) {
		printf("ifmedia_set: no match for 0x%x/0x%x\n", media, ~ifm->ifm_mask);
		panic("ifmedia_set");
	}
	// Only the current entry changes; ifm_media keeps its value and ifm_change is not called.
	ifm->ifm_cur = match;
}

void ifmedia_removeall(struct ifmedia_list *ifm)
{
	while (struct ifmedia_entry *e = ifm->ifm_list) {
		ifm->ifm_list = e->ifm_next;
		free(e, M_IFADDR);
	}
	ifm->ifm_cur = nullptr;
}

// Of several matches the one reached last (the earliest added) wins.
struct ifmedia_entry *ifmedia_match(struct ifmedia_list *ifm, uint32_t media, uint32_t mask)
{
	struct ifmedia_entry *match = nullptr;
	// Set mask bits are ignored in the comparison: with mask 0xf0, words 0x126 and 0x116 match,
	// 0x126 and 0x125 do not.
	for (struct ifmedia_entry *e = ifm->ifm_list; e != nullptr; e = e->ifm_next)
		if (((e->ifm_media ^ media) & ~mask) == 0)
			match = e;
	return match;
}

int ifmedia_ioctl(ifd_t *ifd, void *req, struct ifmedia_list *ifm, u_long cmd)
{
	if (ifd == nullptr || req == nullptr || ifm == nullptr)
		return EINVAL;
	switch (cmd) {
	case SIOCSIFMEDIA:
		return set_media(ifd, (struct ifmedia_setreq *)req, ifm);
	case SIOCGIFMEDIA:
		return get_media(ifd, (struct ifmediareq *)req, ifm);
	default:
		return EINVAL;
	}
}

uint64_t ifmedia_baudrate(uint32_t media)
{
	// Only the low byte is compared: 0x20026 looks up 0x26 and gives 100000000. An unlisted type
	// gives 0.
	for (const baud *b = ifmedia_baudrate_descriptions; b->type != 0; b++)
		if (b->type == (media & 0xff))
			return b->rate;
	return 0;
}

} // extern "C"
