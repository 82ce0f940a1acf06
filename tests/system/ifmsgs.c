// The interface-message requests on the image, shared by the programs
// that configure devices.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ifmsgs.h"
#include "t.h"

// Filled from the file on the first lookup and kept; req returns pointers into it, so callers must
// not free them.
static unsigned char reqs[32768];
static int reqs_len;

const unsigned char *req(const char *name, uint32_t *len)
{
	if (reqs_len == 0) {
		int fd = open("/data/ifmsgs.bin", O_RDONLY);
		T_REQUIRE(fd >= 0);
		reqs_len = (int)read(fd, reqs, sizeof(reqs));
		close(fd);
		// A full buffer may mean a cut file, so the file must stay under 32768 bytes.
		T_REQUIRE(reqs_len > 0 && reqs_len < (int)sizeof(reqs));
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
		// A record is a 2-byte name length, the name, a 4-byte data length and the data: a 4-byte
		// name with 20 data bytes takes 30.
		off += 6 + nl + (int)dl;
	}
	CHECKF(0, "no request %s", name);
	return NULL;
}

int send_req(int s, const char *name)
{
	uint32_t len = 0;
	const unsigned char *b = req(name, &len);
	// No errno is -1, so an unknown name stands apart from a refused write.
	if (b == NULL)
		return -1;
	errno = 0;
	return write(s, b, len) == (ssize_t)len ? 0 : errno;
}

int route_socket(void)
{
	int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
	CHECKF(s >= 0, "socket(17): %s", strerror(errno));
	uint32_t perms = 15;
	CHECK_OK(setsockopt(s, AF_ROUTE, 8, &perms, sizeof(perms)));
	return s;
}

