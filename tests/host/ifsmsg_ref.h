#pragma once
// Expected bytes of messages 47 and 85 from an independent encoder
// (tests/host/ifsmsg_ref.py, Python's struct), generated at build time.

#include <cstdint>

struct ifsmsg_trace_case {
	const char *name;
	int op;
	uint16_t flags;
	uint8_t type;
	uint64_t add, chg, del;
	uint32_t refcnt;
	uint8_t rtsid;
	uint32_t pid;
	const uint8_t *info;
	uint32_t info_len;
	const uint8_t *bytes;
	uint32_t len;
};

struct ifsmsg_client_case {
	const char *name;
	int op;
	const char *client_name;
	uint32_t name_len;
	const uint8_t *bytes;
	uint32_t len;
};

extern const struct ifsmsg_trace_case ifsmsg_trace_cases[];
extern const int ifsmsg_trace_ncases;
extern const struct ifsmsg_client_case ifsmsg_client_cases[];
extern const int ifsmsg_client_ncases;
