// newfs: not yet.
#include <stdio.h>
int main(void)
{
	printf("newfs: not built yet\n");
	return 1;
}
