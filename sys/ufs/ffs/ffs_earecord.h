// The record format of the UFS2 extended-attribute area: each record a
// multiple of 8 bytes, a 7-byte header (length, namespace, value padding,
// name length), the name padded to 8, the value padded to 8.
#pragma once

#include "sys/types.h"

#define EXTATTR_MAXNAMELEN 255
#define EA_HEADER 7

__BEGIN_DECLS
// The record at off of an area of len bytes, when it is sound: its length
// at least header and name, a multiple of 8, inside the area. Stores the
// record length, the value's offset in it and the value's length.
int ffs_ea_record(const u_char *area, u_int len, u_int off, u_int *reclen, u_int *valoff,
		  u_int *vallen);
// Walks to the record of (namespace, name); its value length, or -1.
int ffs_findextattr(u_char *ptr, u_int length, int nspace, const char *name, u_char **eap,
		    u_char **eac);
// The length of a record for a name of namelen bytes and a value of
// vallen bytes, and its two paddings.
u_int ffs_ea_reclen(u_int namelen, u_int vallen, u_int *pad1, u_int *pad2);
__END_DECLS
