#pragma once
// The capability words of an independent model (qvt_caps_ref.py).

#include <cstdint>

struct qvt_caps_case {
	// role, failover, local failover, multichassis, product, chassis,
	// psd, line-card chassis, cluster mode, cluster status
	int in[10];
	int32_t words[34];
};
extern const struct qvt_caps_case qvt_caps_cases[];
extern const int qvt_caps_cases_count;
