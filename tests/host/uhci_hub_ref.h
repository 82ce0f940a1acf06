#pragma once
// The second transcription of the UHCI root hub's requests
// (uhci_hub_ref.py writes the rows).

struct uhci_hub_ref {
	unsigned char type, request;
	unsigned short value;
	int index, length;
	unsigned short ports[2];
	int isreset;
	int ok;
	int replylen;
	unsigned char reply[32];
	int write_port; // 0: no port write expected
	unsigned short write_value;
};

extern const struct uhci_hub_ref uhci_hub_refs[];
extern const int uhci_hub_refs_count;
