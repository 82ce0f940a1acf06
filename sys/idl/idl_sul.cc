// Shared-uplink parameter names, read without trusting a decoded byte
// string to hold its terminator.

#include "idl/idl_sul.h"

#include "sys/errno.h"

int sul_params_name(const idl_bytes *field, const char **name)
{
	*name = nullptr;
	if (field->len == 0)
		return 0;
	if (field->data == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < field->len; i++)
		if (field->data[i] == 0) {
			*name = (const char *)field->data;
			return 0;
		}
	return EINVAL;
}

int sul_params_owner_copy(const if_pfe_sul_params *p, char *dst, size_t size)
{
	const char *name;
	dst[0] = 0;
	int error = sul_params_name(&p->owner_name, &name);
	if (error != 0 || name == nullptr)
		return error;
	size_t n = 0;
	while (n + 1 < size && name[n] != 0) {
		dst[n] = name[n];
		n++;
	}
	dst[n] = 0;
	return 0;
}
