// Splitting a full interface name ("dev" or "dev.unit") into the device
// name's length and the unit; kept alone so the ioctl fuzzer can take it.

#include "net/if/if_var.h"
#include "sys/errno.h"

extern "C" {

int if_fullname(const char *str, int len, int *namelen, uint32_t *unit)
{
	int n = 0;
	while (n < len && str[n] != '.' && str[n] != '\0')
		n++;
	if (n < 1 || n > IFD_NAMELEN)
		return EINVAL;
	uint32_t u = 0;
	if (n < len && str[n] == '.') {
		for (int i = n + 1; i < len && str[i] != '\0'; i++) {
			if (str[i] < '0' || str[i] > '9')
				return EINVAL;
			// A unit past 32 bits would wrap onto another unit.
			uint32_t d = (uint32_t)(str[i] - '0');
			if (u > (UINT32_MAX - d) / 10)
				return EINVAL;
			u = u * 10 + d;
		}
	}
	*namelen = n;
	*unit = u;
	return 0;
}

} // extern "C"
