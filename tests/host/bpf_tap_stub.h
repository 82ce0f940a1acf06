#pragma once
// The host library has no packet capture: ip_output_test.cc stands in for
// the producers' capture calls and keeps what the last one was given.

#include <stdint.h>

struct host_bpf_tap {
	int calls;
	const void *owner;   // the unit or device tapped
	int dir;
	uint32_t len;        // the packet's length
};
extern "C" struct host_bpf_tap host_bpf_tap;
