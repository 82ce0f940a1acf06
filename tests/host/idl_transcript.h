// What tools/idlgen/idlcheck.py writes for every transcribed type: the
// differences it found between definition and transcription, the layout
// and sizes as transcribed beside what the compiler made, and golden bytes
// encoded from the transcription alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct idl_transcript_offset {
	const char *field;
	size_t got;     // offsetof in the generated struct
	uint32_t want;  // as transcribed
};

struct idl_transcript_case {
	const char *type;
	const char *name;    // the case: the type, or type_file when two files transcribe it
	const char *source;  // the transcription file
	const char *diffs;   // differences from the definition, or null
	uint32_t size, map, image;  // as transcribed; 0 where not stated
	size_t c_size, c_map;       // sizeof the struct and its map
	const uint32_t *tlv_size, *tlv_map, *idr_size;  // exported constants, null when none
	void (*layout)(std::vector<idl_transcript_offset> &out);
	void (*fill)(void *obj);  // null: no golden bytes (no_golden says why)
	const uint8_t *tlv;
	uint32_t tlv_len;
	const uint8_t *idr;
	uint32_t idr_len;  // 0: no IDR form
	const char *no_golden;
};

extern const idl_transcript_case idl_transcript_cases[];  // ends with a null type
