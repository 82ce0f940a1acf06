// The shared thread task queue's pointer: the queue itself is made by a
// start-up step the host build leaves out; a test that needs one makes it.
#include "sys/types.h"

struct taskqueue;
extern "C" {
struct taskqueue *taskqueue_thread;
}
