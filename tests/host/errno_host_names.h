/*
 * Declares a table of name and integer pairs with C linkage.
 */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
struct host_errno {
	const char *name;
	int value;
};
extern const struct host_errno host_errnos[];
#ifdef __cplusplus
}
#endif
