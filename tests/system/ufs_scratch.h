// A UFS volume mounted read-write at /ufs for the call-family tests: the
// makefs volumes md1 (UFS1) and md4 (UFS2), whose contents the program
// ufs has checked by the time these run.
#pragma once

#include <sys/types.h>

#define SCRATCH_MP "/ufs"
#define SCRATCH_UFS1 "/dev/md1"
#define SCRATCH_UFS2 "/dev/md4"

int scratch_mount(const char *dev, const char *on);
// Mounts dev at /ufs and enters it; ends the case on failure.
void scratch_enter(const char *dev);
void scratch_leave(void);
// Sets (on != 0) or clears bits of the primary superblock's flag word
// through the raw device of an unmounted volume; 0 when done.
int scratch_sb_flag(const char *dev, int32_t bits, int on);
