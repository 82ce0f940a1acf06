#pragma once
// The ioctl command word: number, group, parameter length, direction.

#define IOCPARM_SHIFT 13
#define IOCPARM_MASK ((1 << IOCPARM_SHIFT) - 1)   // 13 length bits
#define IOCPARM_LEN(x) (((x) >> 16) & IOCPARM_MASK)
#define IOCBASECMD(x) ((x) & ~(IOCPARM_MASK << 16))
#define IOCGROUP(x) (((x) >> 8) & 0xff)
#define IOCPARM_MAX 4096         // longest parameter

#define IOC_VOID 0x20000000u     // no parameter
#define IOC_OUT 0x40000000u      // copied out after the call
#define IOC_IN 0x80000000u       // copied in before the call
#define IOC_INOUT (IOC_IN | IOC_OUT)
#define IOC_DIRMASK 0xe0000000u

#define _IOC(inout, group, num, len)                                           \
	((unsigned long)((inout) | (((len) & IOCPARM_MASK) << 16) |            \
			 ((group) << 8) | (num)))
#define _IO(g, n) _IOC(IOC_VOID, (g), (n), 0)
#define _IOR(g, n, t) _IOC(IOC_OUT, (g), (n), sizeof(t))
#define _IOW(g, n, t) _IOC(IOC_IN, (g), (n), sizeof(t))
#define _IOWR(g, n, t) _IOC(IOC_INOUT, (g), (n), sizeof(t))
