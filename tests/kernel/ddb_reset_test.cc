// ddb's "reset" leaves the reason in the board's CMOS before the CPU
// resets, so that the next boot can say "reset from debugger". The model
// record is swapped for one whose hook writes QEMU's real CMOS the blade's
// way (register 0x51, no checksum) and then leaves the command, which
// would otherwise reset the machine.

#include "ddb/ddb.h"
#include "dev/qvthost/re_hooks.h"
#include "i386/include/cpufunc.h"
#include "sys/ktest.h"
#include "sys/libkern.h"
#include "sys/systm.h"

namespace {

struct _jmp_buf reset_jb;
int written = -1;

// Reached across the longjmp: kept out of the frame that calls setjmp.
bool run_reset(db_cmdfcn_t *fcn)
{
	if (setjmp(&reset_jb) != 0)
		return true;
	fcn(0, 0, -1, "");
	return false;
}

void record_and_leave(int reason)
{
	written = reason;
	re_xulhs21_write_cmos_reboot_reason(reason);
	longjmp(&reset_jb, 1);
}

u_char cmos_read(int reg)
{
	outb(0x70, (u_char)reg);
	return inb(0x71);
}

void cmos_write(int reg, u_char v)
{
	outb(0x70, (u_char)reg);
	outb(0x71, v);
}

} // namespace

KTEST(ddb_reset_cmos_reason)
{
	struct command *reset = nullptr;
	for (struct command *c = db_command_table; c->name != nullptr; c++)
		if (strcmp(c->name, "reset") == 0)
			reset = c;
	KT_CHECK(reset != nullptr);
	if (reset == nullptr)
		return;

	const struct re_info_t *saved_re = this_re;
	static struct re_info_t model;
	model = re_xulhs21_data;
	model.write_cmos_reboot_reason = record_and_leave;

	// The clock's interrupt reads the CMOS through the same index port.
	u_int eflags = intr_disable();
	u_char saved = cmos_read(0x51);
	cmos_write(0x51, saved & ~3);
	this_re = &model;
	bool left = run_reset(reset->fcn);
	this_re = saved_re;
	u_char after = cmos_read(0x51);
	cmos_write(0x51, saved);
	intr_restore(eflags);

	KT_CHECK(left);
	KT_CHECK_EQ(written, 2);
	KT_CHECK_EQ(after & 3, 2);
	KT_CHECK_EQ(after & ~3, saved & ~3);
}
