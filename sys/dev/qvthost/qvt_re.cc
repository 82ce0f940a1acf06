// The stand-in's routing-engine model: a PC with its legacy devices. The
// model flags can be set from the loader ("hw.re.model_flags"), so a
// routing engine without a keyboard controller can be stood in for too.

#include "sys/kernel.h"
#include "dev/qvthost/qvt_re.h"

static struct re_model qvt_re_model;
struct re_model *this_re = &qvt_re_model;

TUNABLE_INT("hw.re.model_flags", (int *)&qvt_re_model.re_flags);
