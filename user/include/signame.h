// Signal names without the "SIG" prefix, as kill and the shell show them.
#pragma once

// The name of sig ("TERM"), or null.
const char *sig_name(int sig);
// The number of a name ("TERM", "SIGTERM", any case) or of a number in
// text; -1 when neither.
int sig_number(const char *name);
