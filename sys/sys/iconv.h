#pragma once
// Character-set conversion operations a loadable module may install for
// the file systems (none is built in, so the pointers stay null).

#include "sys/types.h"

struct kiconv_ops {
	int (*open_pair)(const char *to, const char *from, void **handle);
	int (*close_pair)(void *handle);
	size_t (*convert_string)(void *handle, const char **in, size_t *inbytes, char **out,
				 size_t *outbytes);
	void *unused;
	size_t (*convert_char)(void *handle, const u_char **in, size_t *inbytes, u_char **out,
			       size_t *outbytes);
	size_t (*convert_char_case)(void *handle, const u_char **in, size_t *inbytes,
				    u_char **out, size_t *outbytes, int casetype);
};
static_assert(sizeof(void *) != 4 || sizeof(struct kiconv_ops) == 24);

// convert_char_case's case argument.
#define KICONV_LOWER 1
#define KICONV_FROM_LOWER 4
#define KICONV_FROM_UPPER 8

__BEGIN_DECLS
extern struct kiconv_ops *cd9660_iconv;
__END_DECLS
