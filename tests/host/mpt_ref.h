#pragma once
// The Fusion-MPT printers' texts as tests/host/mpt_ref.py writes them.

struct mpt_ref_frame {
	const char *kind; // "reply", "request" or "sgl" (a list 48 bytes into the frame)
	unsigned char bytes[512];
	const char *text; // {P+n}: the frame's address plus n; {C+n}: a copy's
};
struct mpt_ref_code {
	const char *decoder;
	unsigned code;
	const char *text;
};

extern const struct mpt_ref_frame mpt_ref_frames[];
extern const unsigned mpt_ref_nframes;
extern const struct mpt_ref_code mpt_ref_codes[];
extern const unsigned mpt_ref_ncodes;
extern const struct mpt_ref_code mpt_ref_doorbells[];
extern const unsigned mpt_ref_ndoorbells;
extern const struct mpt_ref_code mpt_ref_req_states[];
extern const unsigned mpt_ref_nreq_states;
