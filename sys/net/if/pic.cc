// The interface-card table: records the card drivers create and remove,
// found by FPC slot and PIC number, with their counts of attached devices.

#include "net/if/pic.h"

#include "dev/qvthost/qvthost.h"
#include "net/if/if_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PIC, "pic", "interface cards");

extern "C" {

struct pic_card **pic_table;
uint16_t pic_generation = 1;
// The slots the table was made for: the platform's count may be set again
// later, the table keeps its size.
static uint32_t pic_table_slots;

static void pic_table_check(void)
{
	if (pic_table == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "pic_table != NULL", __FILE__,
		      __LINE__);
}

void pic_table_init(void)
{
	if (pic_table != nullptr)
		return;
	pic_table_slots = qvt_router_max_fpc_slots;
	size_t n = (size_t)pic_table_slots * PIC_PER_FPC;
	pic_table = (struct pic_card **)malloc((n ? n : 1) * sizeof(*pic_table), M_PIC,
					       M_NOWAIT | M_ZERO);
	if (pic_table == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "pic_table", __FILE__, __LINE__);
}

// Takes the table down (tests start over).
void pic_table_fini(void)
{
	if (pic_table == nullptr)
		return;
	for (uint32_t i = 0; i < pic_table_slots * PIC_PER_FPC; i++)
		if (pic_table[i] != nullptr)
			free(pic_table[i], M_PIC);
	free(pic_table, M_PIC);
	pic_table = nullptr;
	pic_table_slots = 0;
	pic_generation = 1;
}

static struct pic_card **pic_place(uint32_t slot, uint32_t pic)
{
	if (slot >= pic_table_slots || pic >= PIC_PER_FPC)
		return nullptr;
	return &pic_table[slot * PIC_PER_FPC + pic];
}

struct pic_card *pic_alloc(uint16_t slot, uint16_t pic, size_t size)
{
	pic_table_check();
	if (slot >= pic_table_slots) {
		kern_log(LOG_ERR, "pic alloc fpc slot out of range\n");
		return nullptr;
	}
	if (pic >= PIC_PER_FPC) {
		kern_log(LOG_ERR, "pic alloc pic port out of range\n");
		return nullptr;
	}
	struct pic_card **place = pic_place(slot, pic);
	if (*place != nullptr || size < PIC_MIN_SIZE)
		return nullptr;
	auto *p = (struct pic_card *)malloc(size, M_PIC, M_WAITOK);
	if (p == nullptr)
		return nullptr;
	// Waiting may have let another driver take the place.
	if (*place != nullptr) {
		free(p, M_PIC);
		return nullptr;
	}
	memset(p, 0, PIC_MIN_SIZE);
	p->pic_gen = pic_generation++;
	*place = p;
	return p;
}

int pic_dealloc(struct pic_card *pic)
{
	pic_table_check();
	struct pic_card **place =
	    pic != nullptr ? pic_place(pic->pic_fpc_slot, pic->pic_num) : nullptr;
	if (place == nullptr || *place != pic) {
		kern_log(LOG_ERR, "pic entry does not match\n");
		return ENOENT;
	}
	*place = nullptr;
	free(pic, M_PIC);
	return 0;
}

// Before the table is made no card can exist: a device request that looks
// one up then finds none.
struct pic_card *pic_find(int slot, int pic)
{
	if (pic_table == nullptr || slot < 0 || pic < 0)
		return nullptr;
	struct pic_card **place = pic_place((uint32_t)slot, (uint32_t)pic);
	return place != nullptr ? *place : nullptr;
}

void ifd_attach_to_pic(struct pic_card *pic, ifd_t *ifd)
{
	if (pic == nullptr || ifd == nullptr)
		return;
	pic->pic_ifd_count++;
	if (ifd->ifd_parent == nullptr)
		pic->pic_top_ifd_count++;
	pic->pic_card_type = ifd->ifd_media.ifm_card_type;
	pic->pic_flags |= PIC_FLAG_IFDS;
	ifd->ifd_pic = pic;
}

void ifd_detach_from_pic(struct pic_card *pic, int top)
{
	if (pic == nullptr)
		return;
	if (pic->pic_ifd_count > 0)
		pic->pic_ifd_count--;
	if (top && pic->pic_top_ifd_count > 0)
		pic->pic_top_ifd_count--;
	if (pic->pic_ifd_count == 0)
		pic->pic_flags &= ~PIC_FLAG_IFDS;
}

} // extern "C"

static void pic_table_sysinit(const void *)
{
	pic_table_init();
}
SYSINIT(pic_table, (enum sysinit_sub_id)0x3800000, SI_ORDER_ANY, pic_table_sysinit, nullptr);
