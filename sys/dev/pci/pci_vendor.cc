// The preloaded vendor description text: vendor and device lines, every
// scan bounded by the data's size (fuzzed on the host).

#include "sys/malloc.h"
#include "sys/systm.h"
#include "dev/pci/pci_private.h"

// Reads the next vendor or device line at *ptr, never past the end of the
// data; a last line without a newline counts. desc holds 81 bytes.
extern "C" int pci_describe_parse_line(char **ptr, int *vendor, int *device,
				       char **desc)
{
	char *end = pci_vendordata + pci_vendordata_size;
	*vendor = *device = -1;
	while (*ptr != nullptr && *ptr < end) {
		char *cp = *ptr;
		char *nl = cp;
		while (nl < end && *nl != '\n')
			nl++;
		*ptr = nl < end ? nl + 1 : end;
		char line[128];
		size_t len = (size_t)(nl - cp);
		if (len >= sizeof(line))
			len = sizeof(line) - 1;
		memcpy(line, cp, len);
		line[len] = '\0';
		int id;
		if (line[0] != '\t') {
			if (sscanf(line, "%x\t%80[^\n]", &id, *desc) == 2) {
				*vendor = id;
				return 1;
			}
		} else if (sscanf(line, "%x\t%80[^\n]", &id, *desc) == 2) {
			*device = id;
			return 1;
		}
	}
	return 0;
}

extern "C" char *pci_describe_ids(int vendor, int device)
{
	if (pci_vendordata == nullptr)
		return nullptr;
	char *vp = (char *)malloc(81, M_DEVBUF, M_NOWAIT);
	char *dp = (char *)malloc(81, M_DEVBUF, M_NOWAIT);
	char *desc = nullptr;
	char *line = pci_vendordata;
	int v, d;
	if (vp == nullptr || dp == nullptr)
		goto out;
	for (;;) {
		if (!pci_describe_parse_line(&line, &v, &d, &vp))
			goto out;
		if (v == vendor)
			break;
	}
	for (;;) {
		if (!pci_describe_parse_line(&line, &v, &d, &dp) || v != -1) {
			dp[0] = '\0';
			break;
		}
		if (d == device)
			break;
	}
	if (dp[0] == '\0')
		snprintf(dp, 81, "0x%x", device);
	{
		size_t n = strlen(vp) + strlen(dp) + 3;
		desc = (char *)malloc(n, M_DEVBUF, M_NOWAIT);
		if (desc != nullptr)
			snprintf(desc, n, "%s, %s", vp, dp);
	}
out:
	free(vp, M_DEVBUF);
	free(dp, M_DEVBUF);
	return desc;
}
