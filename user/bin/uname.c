// uname [-amnprsv]: the system's name (-s), host name (-n), release
// (-r), version (-v) and machine (-m, -p), from the kern and hw sysctls.

#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysctl.h>
#include <unistd.h>

static const struct {
	char flag;
	const char *oid;
} fields[] = {
	{'s', "kern.ostype"},  {'n', "kern.hostname"},	   {'r', "kern.osrelease"},
	{'v', "kern.version"}, {'m', "hw.machine_arch"}, {'p', "hw.machine_arch"},
};
#define NFIELDS (sizeof(fields) / sizeof(fields[0]))

int main(int argc, char **argv)
{
	int want[NFIELDS] = {0}, any = 0, ch;
	while ((ch = getopt(argc, argv, "amnprsv")) != -1) {
		size_t k = 0;
		while (k < NFIELDS && fields[k].flag != ch)
			k++;
		if (ch == 'a') {
			for (k = 0; k < NFIELDS - 1; k++)
				want[k] = 1;
		} else if (k < NFIELDS) {
			want[k] = 1;
		} else {
			dprintf(2, "usage: uname [-amnprsv]\n");
			return 1;
		}
		any = 1;
	}
	if (optind != argc) {
		dprintf(2, "usage: uname [-amnprsv]\n");
		return 1;
	}
	if (!any)
		want[0] = 1;
	int first = 1;
	for (size_t k = 0; k < NFIELDS; k++) {
		if (!want[k])
			continue;
		char buf[512];
		size_t len = sizeof(buf) - 1;
		if (sysctlbyname(fields[k].oid, buf, &len, NULL, 0) != 0) {
			warn("%s", fields[k].oid);
			return 1;
		}
		buf[len] = '\0';
		// The version text ends in a newline of its own.
		for (char *c = buf; *c != '\0'; c++)
			if (*c == '\n' || *c == '\t')
				*c = ' ';
		while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\0'))
			buf[--len] = '\0';
		printf("%s%s", first ? "" : " ", buf);
		first = 0;
	}
	printf("\n");
	fflush(stdout);
	return 0;
}
