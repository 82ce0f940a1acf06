// The names a "ctl" write may carry: the control commands and the signal
// names, matched against the written text less its trailing white space.

#include "sys/types.h"
#include "sys/systm.h"

#include "fs/procfs/procfs.h"

extern "C" {

const struct vnamemap ctlnames[] = {
    {"attach", PROCFS_CTL_ATTACH}, {"detach", PROCFS_CTL_DETACH},
    {"step", PROCFS_CTL_STEP},     {"run", PROCFS_CTL_RUN},
    {"wait", PROCFS_CTL_WAIT},     {nullptr, 0},
};

const struct vnamemap signames[] = {
    {"hup", 1},     {"int", 2},    {"quit", 3},   {"ill", 4},    {"trap", 5},
    {"abrt", 6},    {"iot", 6},    {"emt", 7},    {"fpe", 8},    {"kill", 9},
    {"bus", 10},    {"segv", 11},  {"sys", 12},   {"pipe", 13},  {"alrm", 14},
    {"term", 15},   {"urg", 16},   {"stop", 17},  {"tstp", 18},  {"cont", 19},
    {"chld", 20},   {"ttin", 21},  {"ttou", 22},  {"io", 23},    {"xcpu", 24},
    {"xfsz", 25},   {"vtalrm", 26}, {"prof", 27}, {"winch", 28}, {"info", 29},
    {"usr1", 30},   {"usr2", 31},  {nullptr, 0},
};

int procfs_findname(const struct vnamemap *nm, const char *buf, size_t len)
{
	for (; nm->nm_name != nullptr; nm++)
		if (strlen(nm->nm_name) == len && memcmp(nm->nm_name, buf, len) == 0)
			return nm->nm_val;
	return -1;
}

size_t procfs_trim(const char *buf, size_t len)
{
	while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\t' ||
			   buf[len - 1] == '\n' || buf[len - 1] == '\r' ||
			   buf[len - 1] == '\v' || buf[len - 1] == '\f' || buf[len - 1] == '\0'))
		len--;
	return len;
}

} // extern "C"
