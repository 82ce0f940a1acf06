// The interrupt-source layer against a controller of our own on IRQs
// no hardware uses: registration, counter names, handler adding and
// dispatch (fast handlers, the interrupt thread, stray interrupts).

#include "sys/ktest.h"

#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/intr_machdep.h"

extern "C" int log_open;

namespace {

// What the controller was asked.
struct fake_calls {
	int enable_source, disable_source, disable_eoi, eoi, enable_intr, config;
	int last_trig, last_pol;
};

struct fake_src {
	struct intsrc is;
	int irq;
	fake_calls calls;
	u_long own_count, own_stray;
};

fake_src *F(struct intsrc *is) { return (fake_src *)is; }
void fk_enable_source(struct intsrc *is) { F(is)->calls.enable_source++; }
void fk_disable_source(struct intsrc *is, int eoi)
{
	F(is)->calls.disable_source++;
	if (eoi == PIC_EOI)
		F(is)->calls.disable_eoi++;
}
void fk_eoi(struct intsrc *is) { F(is)->calls.eoi++; }
void fk_enable_intr(struct intsrc *is) { F(is)->calls.enable_intr++; }
int fk_vector(struct intsrc *is) { return F(is)->irq; }
int fk_pending(struct intsrc *) { return 0; }
int fk_config(struct intsrc *is, int trig, int pol)
{
	F(is)->calls.config++;
	F(is)->calls.last_trig = trig;
	F(is)->calls.last_pol = pol;
	return trig == INTR_TRIGGER_LEVEL ? ENXIO : 0;
}
void fk_assign(struct intsrc *, u_int) {}

struct pic fake_pic = {fk_enable_source, fk_disable_source, fk_eoi, fk_enable_intr,
		       fk_vector,        fk_pending,        nullptr, nullptr,
		       fk_config,        fk_assign,         {}};

fake_src stray_src, handler_src, twin_src, irq0_src;

void init_src(fake_src *s, int irq)
{
	bzero(s, sizeof(*s));
	s->is.is_pic = &fake_pic;
	s->is.is_count = &s->own_count;
	s->is.is_straycount = &s->own_stray;
	s->irq = irq;
}

bool registered;

// Both sources once per boot: sources are never unregistered.
void register_fakes(struct ktest_case *kt__)
{
	if (registered)
		return;
	init_src(&stray_src, 250);
	init_src(&handler_src, 251);
	KT_CHECK_EQ(intr_register_pic(&fake_pic), 0);
	KT_CHECK_EQ(intr_register_pic(&fake_pic), EBUSY);
	KT_CHECK_EQ(intr_register_source(&stray_src.is), 0);
	KT_CHECK_EQ(intr_register_source(&handler_src.is), 0);
	registered = true;
}

// Everything the message buffer holds from seq on.
int log_since(u_int seq, char *buf, int size)
{
	int len = 0, n;
	while (len < size - 1 && (n = msgbuf_peekbytes(msgbufp, buf + len, size - 1 - len, &seq)) > 0)
		len += n;
	int out = 0;
	for (int i = 0; i < len; i++)
		if (buf[i] != '\0')
			buf[out++] = buf[i];
	buf[out] = '\0';
	return out;
}

int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)) != nullptr; p += strlen(needle))
		n++;
	return n;
}

const char *slot_name(u_int slot) { return intrnames + slot * INTRNAME_LEN; }

struct trapframe fake_frame;
void *fast_arg_seen;
int fast_calls, thread_calls;

void fast_handler(void *arg)
{
	fast_calls++;
	fast_arg_seen = arg;
}

void thread_handler(void *)
{
	thread_calls++;
	wakeup(&thread_calls);
}

void dispatch(struct intsrc *is)
{
	u_int ef = intr_disable();
	intr_execute_handlers(is, &fake_frame);
	intr_restore(ef);
}

} // namespace

KTEST(intr_register_and_counter_names)
{
	register_fakes(kt__);
	KT_REQUIRE(registered);
	KT_CHECK(intr_lookup_source(250) == &stray_src.is);
	KT_CHECK(intr_lookup_source(249) == nullptr);

	// A second source for a taken IRQ leaves no event behind.
	init_src(&twin_src, 250);
	KT_CHECK_EQ(intr_register_source(&twin_src.is), EEXIST);
	KT_CHECK(twin_src.is.is_event == nullptr);
	KT_CHECK(intr_lookup_source(250) == &stray_src.is);

	// Two counter slots each, named after the event and the stray IRQ,
	// blank-padded to 19 characters.
	u_int slot = stray_src.is.is_index;
	KT_CHECK_EQ(handler_src.is.is_index, slot + 2);
	KT_CHECK(stray_src.is.is_count == &intrcnt[slot]);
	KT_CHECK(stray_src.is.is_straycount == &intrcnt[slot + 1]);
	KT_CHECK_STREQ(slot_name(slot), "irq250:            ");
	KT_CHECK_STREQ(slot_name(slot + 1), "stray irq250       ");
	KT_CHECK_STREQ(slot_name(0), "???                ");
	KT_CHECK_EQ(stray_src.is.is_enabled, 0u);

	// Unknown IRQs, and the controller's answer passed through.
	KT_CHECK_EQ(intr_config_intr(249, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH), EINVAL);
	void *cookie = nullptr;
	KT_CHECK_EQ(intr_add_handler("none", 249, fast_handler, nullptr, INTR_FAST, &cookie),
		    EINVAL);
	KT_CHECK_EQ(intr_config_intr(250, INTR_TRIGGER_LEVEL, INTR_POLARITY_LOW), ENXIO);
	KT_CHECK_EQ(stray_src.calls.last_trig, INTR_TRIGGER_LEVEL);
	KT_CHECK_EQ(stray_src.calls.last_pol, INTR_POLARITY_LOW);
	KT_CHECK_EQ(intr_config_intr(250, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH), 0);
}

KTEST(intr_stray_interrupts_masked_counted_and_logged)
{
	register_fakes(kt__);
	KT_REQUIRE(registered);
	u_int seq = msgbufp->msg_wseq;  // what is written from now on
	fake_calls before = stray_src.calls;
	u_long count = *stray_src.is.is_count;
	// With the log "open" the lines go to the message buffer with their
	// priority.
	int log_was = log_open;
	log_open = 1;
	for (int i = 0; i < 5; i++)
		dispatch(&stray_src.is);
	static char fifth[8192];
	u_int seq5 = seq;
	log_since(seq5, fifth, sizeof(fifth));
	// The fifth says so at once.
	KT_CHECK_EQ(count_of(fifth, "<2>too many stray irq 250's: not logging anymore\n"), 1);
	for (int i = 0; i < 2; i++)
		dispatch(&stray_src.is);
	log_open = log_was;
	KT_CHECK_EQ(*stray_src.is.is_count, count + 7);
	KT_CHECK_EQ(*stray_src.is.is_straycount, 7ul);
	KT_CHECK_EQ(stray_src.calls.disable_source - before.disable_source, 7);
	KT_CHECK_EQ(stray_src.calls.disable_eoi - before.disable_eoi, 7);  // masked and acknowledged
	KT_CHECK_EQ(stray_src.calls.eoi, before.eoi);
	static char logged[8192];
	log_since(seq, logged, sizeof(logged));
	KT_CHECK_EQ(count_of(logged, "<3>stray irq250\n"), 4);
	KT_CHECK_EQ(count_of(logged, "<2>too many stray irq 250's: not logging anymore\n"), 1);

	// IRQ 0 marks the clock interrupt even when nothing handles it.
	init_src(&irq0_src, 0);
	// The real clock's interrupt clears the mark: none may come between.
	u_int ef = intr_disable();
	int was = clkintr_pending;
	clkintr_pending = 0;
	dispatch(&irq0_src.is);
	int seen = clkintr_pending;
	clkintr_pending = was;
	intr_restore(ef);
	KT_CHECK_EQ(seen, 1);
	KT_CHECK_EQ(irq0_src.own_stray, 1ul);
}

KTEST(intr_fast_and_threaded_handlers)
{
	register_fakes(kt__);
	KT_REQUIRE(registered);
	struct intsrc *is = &handler_src.is;
	fake_calls base = handler_src.calls;

	// A fast handler without an argument gets the trap frame; the
	// first handler enables the source at the controller.
	void *fast_cookie = nullptr, *thread_cookie = nullptr;
	KT_CHECK_EQ(intr_add_handler("fasth", 251, fast_handler, nullptr,
				     INTR_TYPE_MISC | INTR_FAST, &fast_cookie), 0);
	KT_CHECK_EQ(handler_src.calls.enable_intr - base.enable_intr, 1);
	KT_CHECK_EQ(handler_src.calls.enable_source - base.enable_source, 1);
	KT_CHECK_EQ(is->is_enabled, 1u);
	KT_CHECK_STREQ(slot_name(is->is_index), "irq251: fasth      ");

	fast_calls = 0;
	fake_calls c0 = handler_src.calls;
	dispatch(is);
	KT_CHECK_EQ(fast_calls, 1);
	KT_CHECK(fast_arg_seen == &fake_frame);
	KT_CHECK_EQ(handler_src.calls.eoi - c0.eoi, 1);
	KT_CHECK_EQ(handler_src.calls.disable_source, c0.disable_source);
	KT_CHECK_EQ(*is->is_straycount, 0ul);

	// A fast handler with an argument of its own gets that argument.
	static int own_arg;
	void *arg_cookie = nullptr;
	KT_CHECK_EQ(intr_add_handler("fasta", 251, fast_handler, &own_arg,
				     INTR_TYPE_MISC | INTR_FAST, &arg_cookie), 0);
	fast_calls = 0;
	fast_arg_seen = nullptr;
	dispatch(is);
	KT_CHECK_EQ(fast_calls, 2);
	KT_CHECK(fast_arg_seen == &own_arg);
	KT_CHECK_EQ(intr_remove_handler(arg_cookie), 0);
	base.enable_source++; // adding it enabled the source once more

	// A threaded handler beside it: enable_intr stays at one call; the
	// fast one runs at once, the source is masked and acknowledged and
	// the thread runs the other and re-enables the source.
	static int marker;
	KT_CHECK_EQ(intr_add_handler("threadh", 251, thread_handler, &marker,
				     INTR_TYPE_MISC | INTR_MPSAFE, &thread_cookie), 0);
	KT_CHECK_EQ(handler_src.calls.enable_intr - base.enable_intr, 1);
	KT_CHECK_EQ(handler_src.calls.enable_source - base.enable_source, 2);

	fast_calls = thread_calls = 0;
	fake_calls c1 = handler_src.calls;
	dispatch(is);
	KT_CHECK_EQ(fast_calls, 1);
	KT_CHECK_EQ(handler_src.calls.disable_eoi - c1.disable_eoi, 1);
	KT_CHECK_EQ(handler_src.calls.eoi, c1.eoi);
	for (int i = 0; i < 100 && thread_calls == 0; i++)
		tsleep(&thread_calls, 0, "intrth", hz / 10 + 1);
	KT_CHECK_EQ(thread_calls, 1);
	for (int i = 0; i < 100 && handler_src.calls.enable_source == c1.enable_source; i++)
		tsleep(&handler_src, 0, "intren", 1);
	KT_CHECK_EQ(handler_src.calls.enable_source - c1.enable_source, 1);

	// Removing handlers leaves the source registered and enabled.
	KT_CHECK_EQ(intr_remove_handler(thread_cookie), 0);
	KT_CHECK_EQ(intr_remove_handler(fast_cookie), 0);
	KT_CHECK(intr_lookup_source(251) == is);
	KT_CHECK_EQ(is->is_enabled, 1u);
}
