// Requests encoded by the test scripts, read from the image.

#include "reqfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "t.h"

// Loads a whole request file into one static buffer and keeps it until another path is asked for.
// reqfile_get walks the records and returns a pointer into that buffer, so loading another file
// overwrites earlier results. reqfile_send copies a record, patches it and writes it to the
// descriptor.
static unsigned char reqs[65536];
static int reqs_len;
static char loaded[64];

const unsigned char *reqfile_get(const char *path, const char *name, uint32_t *len)
{
	if (strcmp(loaded, path) != 0) {
		int fd = open(path, O_RDONLY);
		T_REQUIRE(fd >= 0);
		reqs_len = (int)read(fd, reqs, sizeof(reqs));
		close(fd);
		// A read that fills the buffer may have cut the file short, so it is refused.
		T_REQUIRE(reqs_len > 0 && reqs_len < (int)sizeof(reqs));
		snprintf(loaded, sizeof(loaded), "%s", path);
	}
	for (int off = 0; off + 6 < reqs_len;) {
		uint16_t nl;
		uint32_t dl;
		memcpy(&nl, reqs + off, 2);
		memcpy(&dl, reqs + off + 2 + nl, 4);
		if (nl == strlen(name) && memcmp(reqs + off + 2, name, nl) == 0) {
			*len = dl;
			return reqs + off + 6 + nl;
		}
		// The two length fields take 6 bytes: a 2-byte name with 5 bytes of data advances by 13.
		off += 6 + nl + (int)dl;
	}
	CHECKF(0, "no request %s", name);
	*len = 0;
	return NULL;
}

int reqfile_send(int s, const char *path, const char *form, const char *name, uint32_t ph,
		 uint32_t value)
{
	char full[64];
	snprintf(full, sizeof(full), "%s%s", form, name);
	uint32_t len = 0;
	const unsigned char *b = reqfile_get(path, full, &len);
	if (b == NULL || len > 4096)
		return -1;
	unsigned char buf[4096];
	memcpy(buf, b, len);
	for (uint32_t i = 0; ph != 0 && i + 4 <= len; i++)
		if (memcmp(buf + i, &ph, 4) == 0)
			memcpy(buf + i, &value, 4);
	errno = 0;
	return write(s, buf, len) == (ssize_t)len ? 0 : errno;
}
