// Upcall hooks for programs that link the trap, clock and signal paths
// without the upcall code: no process there uses upcalls.
struct thread;
extern "C" {
void thread_user_enter(struct thread *) {}
void thread_statclock(int) {}
void thread_signal_add(struct thread *, int) {}
}
