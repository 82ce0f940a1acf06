#pragma once
// The second transcription of the model and watchdog tables
// (re_models_ref.py writes the rows).

struct re_type_ref {
	int type;
	const char *maker;
	int model_id;
	const char *first_bootdev;
	int bootdev_rows;
};

struct re_dog_ref {
	const char *family;
	int seconds;
	int code;
};

extern const struct re_type_ref re_type_refs[];
extern const int re_type_refs_count;
extern const struct re_dog_ref re_dog_refs[];
extern const int re_dog_refs_count;
