// Upcall hooks for programs that link the trap, clock and signal paths
// without the upcall code: no process there uses upcalls.
// The statistics clock's call is counted.
struct thread;
namespace fake {
int kse_statclock_calls;
int kse_statclock_user = -1;
} // namespace fake
extern "C" {
void thread_user_enter(struct thread *) {}
void thread_statclock(int user)
{
	fake::kse_statclock_calls++;
	fake::kse_statclock_user = user;
}
void thread_signal_add(struct thread *, int) {}
}
