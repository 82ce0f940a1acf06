#pragma once
// The names a shared-uplink logical interface's parameters carry. Both
// are strings whose terminating zero is part of the decoded bytes, but
// nothing in the wire forms makes it so: read them only through these.

#include <stddef.h>

#include "idl/idl_gen.h"

extern "C" {
// The string in a name field: none (*name null) when the field is empty,
// else the characters up to the first zero byte. 22 when no zero byte
// lies within the field's length.
int sul_params_name(const idl_bytes *field, const char **name);

// The owner's name copied into dst (size bytes, size > 0), cut to fit and
// always zero-terminated; an empty field copies "". 22, with dst left
// "", when the owner's name holds no zero byte.
int sul_params_owner_copy(const if_pfe_sul_params *p, char *dst, size_t size);
}
