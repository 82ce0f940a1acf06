// sync: writes every file system's dirty buffers out (sync(2)).
#include <unistd.h>

int main(void)
{
	sync();
	return 0;
}
