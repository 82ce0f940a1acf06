// The host builds of the tools: the kernel's statfs record and calls, as
// the runtime declares them (usertools_fs.c answers them); its fsid_t
// under another name beside the host library's.
#pragma once
#include <stdint.h>
#define fsid_t rt_fsid_t
#include "../../../system/rt/include/sys/mount.h"
#undef fsid_t
