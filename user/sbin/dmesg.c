// dmesg: the kernel's message buffer (kern.msgbuf).

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

int main(void)
{
	size_t len = 0;
	if (sysctlbyname("kern.msgbuf", NULL, &len, NULL, 0) != 0) {
		dprintf(2, "dmesg: kern.msgbuf: %s\n", strerror(errno));
		return 1;
	}
	len += 1024;
	char *buf = malloc(len);
	if (buf == NULL || sysctlbyname("kern.msgbuf", buf, &len, NULL, 0) != 0) {
		dprintf(2, "dmesg: kern.msgbuf: %s\n", strerror(errno));
		return 1;
	}
	// The string's NUL is not text.
	while (len > 0 && buf[len - 1] == '\0')
		len--;
	write(1, buf, len);
	if (len > 0 && buf[len - 1] != '\n')
		write(1, "\n", 1);
	return 0;
}
