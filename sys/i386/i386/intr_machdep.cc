// The machine-independent half of the hardware interrupts: the source
// table indexed by IRQ number, the registered controllers, the counters
// with their names, and dispatch of one interrupt to its handlers.

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "ddb/ddb.h"
#include "i386/include/intr_machdep.h"

extern "C" {
// A slot is filled by intr_register_source under intr_table_lock, but intr_lookup_source reads it
// without the lock, so a source has to be complete before its pointer is stored here.
struct intsrc *interrupt_sources[NUM_IO_INTS];
struct mtx intr_table_lock;
u_long intrcnt[INTRCNT_COUNT];
char intrnames[INTRCNT_COUNT * INTRNAME_LEN];
int intrcnt_index;
volatile int clkintr_pending;
}

// The ends of the two arrays, as the counter readers expect them.
__asm__(".globl eintrcnt\n\t.set eintrcnt, intrcnt + 2048\n\t"
	".globl eintrnames\n\t.set eintrnames, intrnames + 10240");
// The assembly above spells the array ends as byte counts, so changing INTRCNT_COUNT or
// INTRNAME_LEN alone stops the build here. With a four-byte u_long, 2048 bytes make 512 counters,
// and 10240 / 512 leaves 20 bytes a name.
static_assert(sizeof(intrcnt) == 2048 && sizeof(intrnames) == 10240);

static STAILQ_HEAD(, pic) pics = STAILQ_HEAD_INITIALIZER(pics);

// Names lie at a fixed stride, blank-padded to fill the slot, so a shorter name leaves nothing of
// an older one; snprintf cuts a longer one.
static void intrcnt_setname(const char *name, int index)
{
	snprintf(intrnames + INTRNAME_LEN * index, INTRNAME_LEN, "%-*s",
		 INTRNAME_LEN - 1, name);
}

static void intrcnt_updatename(struct intsrc *is)
{
	intrcnt_setname(is->is_event->ie_fullname, is->is_index);
}

// Each source takes two neighbouring slots, its count and then its stray count: with intrcnt_index
// at 1 it gets 1 and 2, and 3 is free next. intr_register_source calls this with intr_table_lock
// held, which works because the lock is created with MTX_RECURSE.
static void intrcnt_register(struct intsrc *is)
{
	char straystr[INTRNAME_LEN];

	KASSERT(is->is_event != nullptr, ("%s: isrc with no event", __func__));
	mtx_lock_spin(&intr_table_lock);
	is->is_index = intrcnt_index;
	intrcnt_index += 2;
	snprintf(straystr, INTRNAME_LEN, "stray irq%d", is->is_pic->pic_vector(is));
	intrcnt_updatename(is);
	is->is_count = &intrcnt[is->is_index];
	intrcnt_setname(straystr, is->is_index + 1);
	is->is_straycount = &intrcnt[is->is_index + 1];
	mtx_unlock_spin(&intr_table_lock);
}

extern "C" void intrcnt_add(const char *name, u_long **countp)
{
	mtx_lock_spin(&intr_table_lock);
	*countp = &intrcnt[intrcnt_index];
	intrcnt_setname(name, intrcnt_index);
	intrcnt_index++;
	mtx_unlock_spin(&intr_table_lock);
}

static bool intr_pic_registered(struct pic *pic)
{
	struct pic *p;

	STAILQ_FOREACH(p, &pics, pics)
		if (p == pic)
			return true;
	return false;
}

// The duplicate test and the insertion share one hold of the lock; linking the same controller
// twice would corrupt the list.
extern "C" int intr_register_pic(struct pic *pic)
{
	int error;

	mtx_lock_spin(&intr_table_lock);
	if (intr_pic_registered(pic)) {
		error = EBUSY;
	} else {
		STAILQ_INSERT_TAIL(&pics, pic, pics);
		error = 0;
	}
	mtx_unlock_spin(&intr_table_lock);
	return error;
}

extern "C" int intr_assign_cpu(void *, u_char)
{
	return EOPNOTSUPP;
}

// An IRQ outside the table (255 is the "no route" value of the routing
// tables) has no source; it is never used as an index.
static bool irq_valid(int vector)
{
	return vector >= 0 && vector < NUM_IO_INTS;
}

extern "C" int intr_register_source(struct intsrc *isrc)
{
	int error, vector;

	vector = isrc->is_pic->pic_vector(isrc);
	if (!irq_valid(vector))
		return EINVAL;
	if (interrupt_sources[vector] != nullptr)
		return EEXIST;
	// The event is created without the spin lock, so another caller can take the slot meanwhile.
	// The test is therefore repeated under the lock, and the loser destroys its event.
	error = intr_event_create(&isrc->is_event, isrc, 0, vector,
				  (void (*)(void *))isrc->is_pic->pic_enable_source,
				  intr_assign_cpu, "irq%d:", vector);
	if (error)
		return error;
	mtx_lock_spin(&intr_table_lock);
	if (interrupt_sources[vector] != nullptr) {
		mtx_unlock_spin(&intr_table_lock);
		intr_event_destroy(isrc->is_event);
		isrc->is_event = nullptr;
		return EEXIST;
	}
	// The counters come before the table entry because intr_execute_handlers increments is_count
	// without a null test.
	intrcnt_register(isrc);
	interrupt_sources[vector] = isrc;
	isrc->is_enabled = 0;
	mtx_unlock_spin(&intr_table_lock);
	return 0;
}

extern "C" struct intsrc *intr_lookup_source(int vector)
{
	if (!irq_valid(vector))
		return nullptr;
	return interrupt_sources[vector];
}

extern "C" int intr_add_handler(const char *name, int vector,
    void (*handler)(void *), void *arg, int flags, void **cookiep)
{
	struct intsrc *isrc;
	int error;

	isrc = intr_lookup_source(vector);
	if (isrc == nullptr)
		return EINVAL;
	// The handler joins the event before the source is unmasked, so the first interrupt finds it
	// and is not counted as stray.
	error = intr_event_add_handler(isrc->is_event, name, handler, arg,
				       intr_priority(flags), flags, cookiep);
	if (error)
		return error;
	intrcnt_updatename(isrc);
	mtx_lock_spin(&intr_table_lock);
	// The flag is tested and set under the lock, so one caller alone sees first as true and makes
	// the pic_enable_intr call, which happens after the lock is dropped.
	bool first = !isrc->is_enabled;
	if (first)
		isrc->is_enabled = 1;
	mtx_unlock_spin(&intr_table_lock);
	if (first)
		isrc->is_pic->pic_enable_intr(isrc);
	isrc->is_pic->pic_enable_source(isrc);
	return 0;
}

extern "C" int intr_remove_handler(void *cookie)
{
	return intr_event_remove_handler(cookie);
}

extern "C" int intr_config_intr(int vector, int trig, int pol)
{
	struct intsrc *isrc = intr_lookup_source(vector);

	if (isrc == nullptr)
		return EINVAL;
	return isrc->is_pic->pic_config_intr(isrc, trig, pol);
}

extern "C" void intr_execute_handlers(struct intsrc *isrc, struct trapframe *frame)
{
	struct thread *td = curthread;
	struct intr_event *ie;
	struct intr_handler *ih;
	int thread;

	(*isrc->is_count)++;
	PCPU_GET(cnt).v_intr++;
	// Set before the handlers are looked at, so even a stray IRQ 0 marks the clock as pending.
	if (isrc->is_pic->pic_vector(isrc) == 0)
		clkintr_pending = 1;

	ie = isrc->is_event;
	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers)) {
		isrc->is_pic->pic_disable_source(isrc, PIC_EOI);
		(*isrc->is_straycount)++;
		int irq = isrc->is_pic->pic_vector(isrc);
		// Strays 1 to 4 are logged one by one, the fifth announces the end of logging, and later
		// ones are only counted.
		if (*isrc->is_straycount < 5)
			kern_log(LOG_ERR, "stray irq%d\n", irq);
		else if (*isrc->is_straycount == 5)
			kern_log(LOG_CRIT,
				 "too many stray irq %d's: not logging anymore\n", irq);
		return;
	}

	td->td_intr_nesting_level++;
	critical_enter();
	thread = 0;
	TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next) {
		// Fast handlers run right here; one or more of the others make the interrupt thread
		// necessary.
		if (!(ih->ih_flags & IH_FAST)) {
			thread = 1;
			continue;
		}
		if (ih->ih_argument == nullptr)
			ih->ih_handler(frame);
		else
			ih->ih_handler(ih->ih_argument);
	}
	if (thread) {
		// The source is masked before the thread is scheduled, so a level line still asserted does
		// not interrupt again at once. pic_enable_source, given to intr_event_create, is the way
		// to unmask it.
		isrc->is_pic->pic_disable_source(isrc, PIC_EOI);
		critical_exit();
		intr_event_schedule_thread(ie);
	} else {
		isrc->is_pic->pic_eoi_source(isrc);
		critical_exit();
	}
	td->td_intr_nesting_level--;
}

extern "C" void intr_suspend(void)
{
	struct pic *pic;

	// The hooks run under this spin lock and must not sleep. ioapic_resume takes icu_lock inside
	// it, which fixes the order: intr_table_lock first, then icu_lock.
	mtx_lock_spin(&intr_table_lock);
	STAILQ_FOREACH(pic, &pics, pics)
		if (pic->pic_suspend != nullptr)
			pic->pic_suspend(pic);
	mtx_unlock_spin(&intr_table_lock);
}

extern "C" void intr_resume(void)
{
	struct pic *pic;

	mtx_lock_spin(&intr_table_lock);
	STAILQ_FOREACH(pic, &pics, pics)
		if (pic->pic_resume != nullptr)
			pic->pic_resume(pic);
	mtx_unlock_spin(&intr_table_lock);
}

extern "C" void intr_init(void *dummy __unused)
{
	// Slot 0 is reserved under a placeholder name, so real counters start at 1.
	intrcnt_setname("???", 0);
	intrcnt_index = 1;
	STAILQ_INIT(&pics);
	mtx_init(&intr_table_lock, "intr table", nullptr, MTX_SPIN | MTX_RECURSE);
}
SYSINIT(intr_init, SI_SUB_INTR, SI_ORDER_FIRST, intr_init, nullptr);

DB_SHOW_COMMAND(irqs, db_show_irqs)
{
	bool verbose = modif != nullptr && strchr(modif, 'v') != nullptr;

	for (int i = 0; i < NUM_IO_INTS && !db_pager_quit; i++)
		if (interrupt_sources[i] != nullptr)
			db_dump_intr_event(interrupt_sources[i]->is_event, verbose);
}
