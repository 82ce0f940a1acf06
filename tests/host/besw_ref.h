#pragma once
// Expected values for the newer switch chips' tests from an independent
// transcription (tests/host/besw_ref.py), generated at build time.

#include <cstdint>

// bcm_validate_port, bcm_port_p2d and bcm_adjust_port_id for (device,
// kind, index).
struct BeswPortRow { uint32_t dev; int kind, idx, valid, chip, adjusted; };
struct BeswCount { uint32_t dev; int ge, xe; };
// The bitmap hooks' calls (0 the port bitmap, 1 the high one) for a device,
// product type and routing-engine mode.
struct BeswPbmp { uint32_t dev; int product, mode, n; uint32_t calls[2][2]; };
struct BeswCfg { const char *name, *value; };
struct BeswCfgChoice { uint32_t dev; int product; const BeswCfg *rows; };

extern const BeswPortRow besw_ref_ports[];
extern const int besw_ref_nports;
extern const BeswCount besw_ref_counts[];
extern const int besw_ref_ncounts;
extern const BeswPbmp besw_ref_pbmp[];
extern const int besw_ref_npbmp;
extern const BeswCfgChoice besw_ref_cfg[];
extern const int besw_ref_ncfg;
