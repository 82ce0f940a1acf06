// The remote-debugger stub: the "gdb" back-end of the debugger framework.
// gdb_init picks a debug port at start-up; gdb_trap answers the remote
// debugger's packets for one stop until it resumes the machine or
// detaches.

#include "gdb/gdb.h"
#include "gdb/gdb_int.h"
#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "i386/include/cpufunc.h"
#include "i386/include/frame.h"
#include "i386/include/pmap_consts.h"
#include "i386/include/psl.h"

SET_DECLARE(gdb_dbgport_set, struct gdb_dbgport);

KDB_BACKEND(gdb, gdb_init, nullptr, gdb_trap, nullptr);

extern "C" int gdb_init(void)
{
	struct gdb_dbgport *dp, **iter;
	int cur_pri = -1;

	gdb_cur = nullptr;
	SET_FOREACH(iter, gdb_dbgport_set) {
		dp = *iter;
		int pri = dp->gdb_probe != nullptr ? dp->gdb_probe() : -1;
		dp->gdb_active = pri >= 0 ? 0 : -1;
		if (pri > cur_pri) {
			cur_pri = pri;
			gdb_cur = dp;
		}
	}
	if (gdb_cur != nullptr) {
		printf("GDB: debug ports:");
		SET_FOREACH(iter, gdb_dbgport_set) {
			if ((*iter)->gdb_active == 0)
				printf(" %s", (*iter)->gdb_name);
		}
		printf("\n");
	} else {
		printf("GDB: no debug ports present\n");
	}
	if (gdb_cur == nullptr)
		return -1;
	if (gdb_cur->gdb_init != nullptr)
		gdb_cur->gdb_init();
	printf("GDB: current port: %s\n", gdb_cur->gdb_name);
	return (boothowto & RB_GDB) ? 2 : 0;
}

// Writes into the stopped machine are what a secure level above 0 denies
// the in-kernel debugger when the console is not the secure one; the
// remote side gets the same answer, "E01".
static bool gdb_secure(void)
{
	return secureconsole == 0 && securelevel > 0;
}

// Resume at addr: the new %eip goes into the saved context and the frame.
static void gdb_set_pc(uintmax_t addr)
{
	register_t pc = (register_t)addr;
	gdb_cpu_setreg(GDB_REG_PC, &pc);
}

// The optional address of c and s: 0 resume, or an error to answer.
static int gdb_resume_at(void)
{
	uintmax_t addr;
	if (gdb_rx_varhex(&addr) != 0)
		return 0;
	if (gdb_secure())
		return EPERM;
	gdb_set_pc(addr);
	return 0;
}

// C and S: a signal (ignored) and an optional ";" and address.
static int gdb_resume_sig(void)
{
	uintmax_t sig, addr;
	if (gdb_rx_varhex(&sig) != 0)
		return EINVAL;
	if (gdb_rx_char() != ';')
		return 0;
	if (gdb_rx_varhex(&addr) != 0)
		return EINVAL;
	if (gdb_secure())
		return EPERM;
	gdb_set_pc(addr);
	return 0;
}

static void gdb_tx_stop(int sig)
{
	gdb_tx_begin('T');
	gdb_tx_hex((uintmax_t)sig, 2);
	gdb_tx_varhex(GDB_REG_PC);
	gdb_tx_char(':');
	gdb_tx_reg(GDB_REG_PC);
	gdb_tx_char(';');
	gdb_tx_str("thread:");
	gdb_tx_varhex((uintmax_t)kdb_thread->td_tid);
	gdb_tx_char(';');
	gdb_tx_end();
}

// "m addr,len": as many bytes as the reply buffer holds; a shorter
// answer is a partial read, which the other side continues.
static void gdb_read_mem(void)
{
	uintmax_t addr, size;
	if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' ||
	    gdb_rx_varhex(&size) != 0) {
		gdb_tx_err(EINVAL);
		return;
	}
	gdb_tx_begin(0);
	if (size > gdb_tx_room() / 2)
		size = gdb_tx_room() / 2;
	if (gdb_tx_mem((const unsigned char *)(uintptr_t)addr, (size_t)size))
		gdb_tx_end();
	else
		gdb_tx_err(EIO);
}

static void gdb_write_mem(void)
{
	uintmax_t addr, size;
	if (gdb_secure()) {
		gdb_tx_err(EPERM);
		return;
	}
	if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' ||
	    gdb_rx_varhex(&size) != 0 || gdb_rx_char() != ':' ||
	    size > GDB_BUFSZ) {
		gdb_tx_err(EINVAL);
		return;
	}
	int r = gdb_rx_mem((unsigned char *)(uintptr_t)addr, (size_t)size);
	if (r < 0)
		gdb_tx_err(EINVAL);
	else if (r == 0)
		gdb_tx_err(EIO);
	else
		gdb_tx_ok();
}

static void gdb_write_reg(void)
{
	uintmax_t reg;
	register_t val;
	if (gdb_secure()) {
		gdb_tx_err(EPERM);
		return;
	}
	if (gdb_rx_varhex(&reg) != 0 || gdb_rx_char() != '=' ||
	    gdb_rx_mem((unsigned char *)&val, sizeof(val)) != 1) {
		gdb_tx_err(EINVAL);
		return;
	}
	gdb_cpu_setreg((int)reg, &val);
	gdb_tx_ok();
}

static void gdb_tx_thread(char c, struct thread *td)
{
	gdb_tx_begin(c);
	gdb_tx_hex((uintmax_t)(u_int)td->td_tid, 8);
	gdb_tx_end();
}

static int gdb_stop(int type, int code)
{
	struct thread *thr_iter = nullptr;   // the thread list of qf/qs
	uintmax_t v;

	kdb_frame->tf_eflags &= ~PSL_T;
	int sig = gdb_cpu_signal(type, code);
	gdb_tx_stop(sig);

	while (gdb_rx_begin() == 0) {
		if (gdb_rxsz == 0) {
			gdb_tx_empty();
			continue;
		}
		int error;
		switch (gdb_rx_char()) {
		case '?':
			gdb_tx_begin('S');
			gdb_tx_hex((uintmax_t)sig, 2);
			gdb_tx_end();
			break;
		case 'c':
		case 's':
		case 'C':
		case 'S': {
			char cmd = gdb_rxbuf[0];
			error = (cmd == 'c' || cmd == 's') ? gdb_resume_at() : gdb_resume_sig();
			if (error != 0) {
				gdb_tx_err(error);
				break;
			}
			// A step over an iret back to user mode runs without the
			// flag: the machine goes on to the next stop.
			if ((cmd == 's' || cmd == 'S') && !gdb_cpu_iret_to_user())
				kdb_frame->tf_eflags |= PSL_T;
			return 1;
		}
		case 'D':
			gdb_tx_ok();
			kdb_dbbe_select("ddb");
			return 1;
		case 'k':
			return 1;
		case 'g':
			gdb_tx_begin(0);
			for (int r = 0; r < GDB_NREGS; r++)
				gdb_tx_reg(r);
			gdb_tx_end();
			break;
		case 'G':
			gdb_tx_err(0);
			break;
		case 'H':
			gdb_rx_char();
			if (gdb_rx_varhex(&v) != 0) {
				gdb_tx_err(EINVAL);
				break;
			}
			if ((intmax_t)v > 0) {
				struct thread *td = kdb_thr_lookup((int)v);
				if (td == nullptr) {
					gdb_tx_err(ENOENT);
					break;
				}
				kdb_thr_select(td);
			}
			gdb_tx_ok();
			break;
		case 'm':
			gdb_read_mem();
			break;
		case 'M':
			gdb_write_mem();
			break;
		case 'P':
			gdb_write_reg();
			break;
		case 'T':
			if (gdb_rx_varhex(&v) != 0)
				gdb_tx_err(EINVAL);
			else if (kdb_thr_lookup((int)v) == nullptr)
				gdb_tx_err(ENOENT);
			else
				gdb_tx_ok();
			break;
		case 'q':
			if (gdb_rx_equal("fThreadInfo")) {
				thr_iter = kdb_thr_first();
				if (thr_iter != nullptr)
					gdb_tx_thread('m', thr_iter);
				else
					gdb_tx_begin('l'), gdb_tx_end();
			} else if (gdb_rx_equal("sThreadInfo")) {
				if (thr_iter == nullptr) {
					gdb_tx_err(ENXIO);
					break;
				}
				thr_iter = kdb_thr_next(thr_iter);
				if (thr_iter != nullptr)
					gdb_tx_thread('m', thr_iter);
				else
					gdb_tx_begin('l'), gdb_tx_end();
			} else if (gdb_rx_equal("C")) {
				gdb_tx_begin('Q');
				gdb_tx_char('C');
				gdb_tx_varhex((uintmax_t)(u_int)kdb_thread->td_tid);
				gdb_tx_end();
			} else {
				gdb_tx_empty();
			}
			break;
		default:
			gdb_tx_empty();
			break;
		}
	}
	return 0;
}

// The port is polled with the machine's interrupts off: a breakpoint trap
// leaves them as they were, and the tty side of the same UART would
// otherwise take the remote side's bytes.
extern "C" int gdb_trap(int type, int code)
{
#ifndef HOST_TEST
	u_int ef = intr_disable();
#endif
	int handled = gdb_stop(type, code);
#ifndef HOST_TEST
	intr_restore(ef);
#endif
	return handled;
}
