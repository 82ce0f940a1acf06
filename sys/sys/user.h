/*
 * Lays out one fixed 1096-byte record, using fixed-width types and explicit filler fields so that
 * compilers for different word sizes have no padding of their own to add. The assertions after the
 * structure pin its size and field offsets, so an edit that shifts a field stops the build instead
 * of misleading programs built against the old layout. The constants before it supply values for
 * the state, flag and sentinel fields, and the numbers at the end name the kern.proc requests.
 */
#pragma once
// The exported process record: what kern.proc hands to user space, one
// per process or per thread. Pointers and sizes are 64 bits wide so that
// one layout serves 32- and 64-bit readers. Shared with user programs.

#include <stdint.h>

#define KI_NGROUPS 16
#define KI_NOPID 100000     // terminal with no foreground group
#define KI_NODEV 0xffffffffu // no controlling terminal

// kp_kiflag bits.
#define KI_CTTY 0x1         // the session has a terminal vnode
#define KI_SLEADER 0x2      // the process leads its session
#define KI_LOCKBLOCK 0x4    // the thread is blocked on a lock

// kp_stat values.
#define SIDL 1
#define SRUN 2
#define SSLEEP 3
#define SSTOP 4
#define SZOMB 5
#define SWAIT 6
#define SLOCK 7

struct kinfo_timeval {
	int64_t tv_sec;
	int64_t tv_usec;
};

// The usage record, every word widened.
struct kinfo_rusage {
	struct kinfo_timeval ru_utime;
	struct kinfo_timeval ru_stime;
	// Two 16-byte times and 14 words of 8 bytes make the 144 bytes asserted below.
	int64_t ru_words[14];
};

struct kinfo_proc {
	uint32_t kp_structsize; // always sizeof(struct kinfo_proc)
	// Fills bytes 4 to 7, so that the first 64-bit field starts at offset 8 even where the ABI
	// aligns such fields to only 4 bytes.
	uint32_t kp_zero0;
	uint64_t kp_limit;      // kernel addresses, zero-extended
	uint64_t kp_args;
	uint64_t kp_paddr;
	uint64_t kp_zero1[2];
	uint64_t kp_textvp;
	uint64_t kp_fd;
	uint64_t kp_vmspace;
	uint64_t kp_wchan;
	int32_t kp_pid;
	int32_t kp_ppid;
	int32_t kp_pgid;
	int32_t kp_tpgid;
	int32_t kp_sid;
	int32_t kp_tsid;
	int16_t kp_jobc;
	// Completes the 32-bit word begun by kp_jobc: 104 + 2 + 2 puts kp_tdev at 108.
	int16_t kp_zero2;
	uint32_t kp_tdev;
	uint32_t kp_siglist[4];
	uint32_t kp_sigmask[4];
	uint32_t kp_sigignore[4];
	uint32_t kp_sigcatch[4];
	uint32_t kp_uid;
	uint32_t kp_ruid;
	uint32_t kp_svuid;
	uint32_t kp_rgid;
	uint32_t kp_svgid;
	int16_t kp_ngroups;
	int16_t kp_zero3;
	// Fixed room for 16 ids, 64 bytes from offset 200, whatever kp_ngroups says; kp_size follows
	// at 264.
	uint32_t kp_groups[KI_NGROUPS];
	uint64_t kp_size;       // bytes
	uint64_t kp_rssize;     // pages
	int64_t kp_swrss;
	int64_t kp_tsize;
	int64_t kp_dsize;
	int64_t kp_ssize;
	uint16_t kp_xstat;
	uint16_t kp_acflag;
	uint32_t kp_pctcpu;
	uint32_t kp_estcpu;
	uint32_t kp_slptime;
	uint32_t kp_swtime;
	// Ends at 336, a multiple of 8, so kp_runtime needs no hidden padding on 64-bit builds.
	uint32_t kp_zero4;
	uint64_t kp_runtime;    // microseconds
	struct kinfo_timeval kp_start;
	struct kinfo_timeval kp_childtime;
	int64_t kp_flag;
	int64_t kp_kiflag;      // KI_*
	uint32_t kp_zero5;
	char kp_stat;           // SIDL..SLOCK
	// Explicitly signed because plain char is unsigned on some platforms, where a value of -5
	// would read back as 251.
	signed char kp_nice;
	char kp_lock;
	char kp_zero6;
	uint8_t kp_oncpu;
	uint8_t kp_lastcpu;
	// From here the character arrays pack without gaps, 402 + 17 = 419 for kp_wmesg and so on;
	// resizing one moves its successors unless the filler at 492 absorbs the difference.
	char kp_ocomm[17];
	char kp_wmesg[9];
	char kp_login[18];
	char kp_lockname[9];
	char kp_comm[20];
	char kp_emul[17];
	char kp_zero7[108];
	int32_t kp_jid;
	int32_t kp_numthreads;
	int32_t kp_tid;
	uint8_t kp_pri_class;
	uint8_t kp_pri_level;
	uint8_t kp_pri_native;
	uint8_t kp_pri_user;
	struct kinfo_rusage kp_rusage;
	struct kinfo_timeval kp_childutime;
	struct kinfo_timeval kp_childstime;
	char kp_zero8[112];
	uint64_t kp_pcb;
	uint64_t kp_kstack;
	// Reserved bytes 920 to 1055; a new field can be carved from them if the filler shrinks by the
	// same amount.
	char kp_zero9[136];
	uint64_t kp_rtgroup;
	int64_t kp_slpsecs;
	int64_t kp_mflag;
	int64_t kp_sflag;
	int64_t kp_tdflags;
};

#ifdef __cplusplus
// C++ spells the keyword static_assert and C11 spells it _Static_assert; the header is shared with
// user programs and has to build as either.
#define KI_ASSERT(e) static_assert(e, #e)
#else
#define KI_ASSERT(e) _Static_assert(e, #e)
#endif
#define KI_OFF(f, o) KI_ASSERT(__builtin_offsetof(struct kinfo_proc, f) == (o))
KI_ASSERT(sizeof(struct kinfo_rusage) == 144);
// The last field starts at 1088 and takes 8 bytes, giving 1096. That is a multiple of 8, so no
// tail padding appears and arrays of records have the same stride for 32- and 64-bit readers.
KI_ASSERT(sizeof(struct kinfo_proc) == 1096);
KI_OFF(kp_limit, 8);
KI_OFF(kp_args, 16);
KI_OFF(kp_paddr, 24);
KI_OFF(kp_textvp, 48);
KI_OFF(kp_fd, 56);
KI_OFF(kp_vmspace, 64);
KI_OFF(kp_wchan, 72);
KI_OFF(kp_pid, 80);
KI_OFF(kp_ppid, 84);
KI_OFF(kp_pgid, 88);
KI_OFF(kp_tpgid, 92);
KI_OFF(kp_sid, 96);
KI_OFF(kp_tsid, 100);
KI_OFF(kp_jobc, 104);
KI_OFF(kp_tdev, 108);
KI_OFF(kp_siglist, 112);
KI_OFF(kp_sigmask, 128);
KI_OFF(kp_sigignore, 144);
KI_OFF(kp_sigcatch, 160);
KI_OFF(kp_uid, 176);
KI_OFF(kp_ruid, 180);
KI_OFF(kp_svuid, 184);
KI_OFF(kp_rgid, 188);
KI_OFF(kp_svgid, 192);
KI_OFF(kp_ngroups, 196);
KI_OFF(kp_groups, 200);
KI_OFF(kp_size, 264);
KI_OFF(kp_rssize, 272);
KI_OFF(kp_swrss, 280);
KI_OFF(kp_tsize, 288);
KI_OFF(kp_dsize, 296);
KI_OFF(kp_ssize, 304);
KI_OFF(kp_xstat, 312);
KI_OFF(kp_acflag, 314);
KI_OFF(kp_pctcpu, 316);
KI_OFF(kp_estcpu, 320);
KI_OFF(kp_slptime, 324);
KI_OFF(kp_swtime, 328);
KI_OFF(kp_runtime, 336);
KI_OFF(kp_start, 344);
KI_OFF(kp_childtime, 360);
KI_OFF(kp_flag, 376);
KI_OFF(kp_kiflag, 384);
KI_OFF(kp_stat, 396);
KI_OFF(kp_nice, 397);
KI_OFF(kp_lock, 398);
KI_OFF(kp_oncpu, 400);
KI_OFF(kp_lastcpu, 401);
KI_OFF(kp_ocomm, 402);
KI_OFF(kp_wmesg, 419);
KI_OFF(kp_login, 428);
KI_OFF(kp_lockname, 446);
KI_OFF(kp_comm, 455);
KI_OFF(kp_emul, 475);
KI_OFF(kp_zero7, 492);
KI_OFF(kp_jid, 600);
KI_OFF(kp_numthreads, 604);
KI_OFF(kp_tid, 608);
KI_OFF(kp_pri_class, 612);
KI_OFF(kp_pri_level, 613);
KI_OFF(kp_pri_native, 614);
KI_OFF(kp_pri_user, 615);
KI_OFF(kp_rusage, 616);
KI_OFF(kp_childutime, 760);
KI_OFF(kp_childstime, 776);
KI_OFF(kp_zero8, 792);
KI_OFF(kp_pcb, 904);
KI_OFF(kp_kstack, 912);
KI_OFF(kp_zero9, 920);
KI_OFF(kp_rtgroup, 1056);
KI_OFF(kp_slpsecs, 1064);
KI_OFF(kp_mflag, 1072);
KI_OFF(kp_sflag, 1080);
KI_OFF(kp_tdflags, 1088);
#undef KI_OFF
#undef KI_ASSERT

// kern.proc node numbers; the per-thread forms add KERN_PROC_INC_THREAD.
#define KERN_PROC_ALL 0
#define KERN_PROC_PID 1
#define KERN_PROC_PGRP 2
#define KERN_PROC_SESSION 3
#define KERN_PROC_TTY 4
#define KERN_PROC_UID 5
#define KERN_PROC_RUID 6
#define KERN_PROC_ARGS 7
#define KERN_PROC_PROC 8
#define KERN_PROC_SV_NAME 9
#define KERN_PROC_RGID 10
#define KERN_PROC_GID 11
#define KERN_PROC_PATHNAME 12
// A separate bit above the request numbers 0 to 12, so adding it never collides with one of them:
// KERN_PROC_PID becomes 0x11.
#define KERN_PROC_INC_THREAD 0x10
