// The buffer cache's writer throttle: nothing to wait for on the host.

extern "C" void bwillwrite(void)
{
}
