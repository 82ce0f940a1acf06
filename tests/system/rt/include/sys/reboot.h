// reboot(2)'s flags.
#pragma once

// RB_AUTOBOOT is zero, the absence of flags, so it cannot be tested with &; the others are
// separate bits to combine.
#define RB_AUTOBOOT 0
#define RB_ASKNAME 0x001
#define RB_SINGLE 0x002
#define RB_NOSYNC 0x004
#define RB_HALT 0x008
#define RB_INITNAME 0x010
#define RB_DFLTROOT 0x020
#define RB_KDB 0x040
#define RB_RDONLY 0x080
#define RB_DUMP 0x100
#define RB_POWEROFF 0x4000

int reboot(int howto);
