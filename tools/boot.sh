#!/usr/bin/env bash
# Builds the kernel and the default root image and boots them in QEMU,
# the console on this terminal. See --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

usage() {
	cat <<EOF
usage: tools/boot.sh [options] [boot words ...] [-- QEMU options ...]

Builds the kernel and the default root image (build/user/root.iso) and
boots them in QEMU: the kernel mounts the image as its root and /sbin/init
starts /bin/sh on the serial console, this terminal. Quit QEMU with
Ctrl-A X (Ctrl-A H lists the other keys); "reboot" at the prompt ends it
too ("halt" stops the machine until a key is pressed).

Boot words go to the kernel's command line: boot flags such as -v
(verbose) and -m (mute the console), and name=value settings (e.g.
kern.hz=1000). Everything after
"--" is passed to QEMU as it is (e.g. -- -m 256 -cpu pentium3).

Options:
  --gdb[=PORT]     QEMU's own gdb stub on 127.0.0.1:PORT (default 1234);
                   prints the gdb command that attaches to it.
  --wait           with --gdb: QEMU starts stopped until gdb continues.
  --image FILE     root image to boot instead of the default one
                   (e.g. build/tests/system/root.iso, the system tests').
  --no-root        no root image: the kernel stops at "mountroot>".
  --kernel FILE    kernel to boot (default build/sys/kernel).
  --sio1-port N    TCP port of the second serial port sio1 (default
                   \$SIO1_PORT or 4555).
  --no-build       boot what is built, build nothing.
  -h, --help       this text.

The build tree is configured only when it is new; later runs only build
(CMake itself re-configures when a CMake file changed).
EOF
}

gdb_port= wait_gdb= image=$build/user/root.iso kernel=$build/sys/kernel
sio1=${SIO1_PORT:-4555} do_build=1 words=() qemu_extra=()
while [ $# -gt 0 ]; do
	case $1 in
	-h | --help) usage; exit 0 ;;
	--gdb) gdb_port=1234 ;;
	--gdb=*) gdb_port=${1#--gdb=} ;;
	--wait) wait_gdb=1 ;;
	--image) image=$2; shift ;;
	--image=*) image=${1#--image=} ;;
	--no-root) image= ;;
	--kernel) kernel=$2; shift ;;
	--kernel=*) kernel=${1#--kernel=} ;;
	--sio1-port) sio1=$2; shift ;;
	--sio1-port=*) sio1=${1#--sio1-port=} ;;
	--no-build) do_build= ;;
	--) shift; qemu_extra=("$@"); break ;;
	--*) echo "boot.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
	*) words+=("$1") ;;
	esac
	shift
done

if [ -n "$do_build" ]; then
	if [ ! -f "$build/build.ninja" ]; then
		"$top/tools/setup.sh"
		cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	fi
	targets=(kernel)
	[ "$image" = "$build/user/root.iso" ] && targets+=(default_image)
	cmake --build "$build" -j"${BUILD_JOBS:-4}" --target "${targets[@]}"
fi

qemu=(qemu-system-i386 -M pc -m 128 -display none -no-reboot
	-serial mon:stdio -serial "tcp:127.0.0.1:$sio1,server,nowait"
	-kernel "$kernel")
append=("${words[@]}")
if [ -n "$image" ]; then
	[ -f "$image" ] || { echo "boot.sh: no root image $image" >&2; exit 1; }
	# The image rides in as a Multiboot module, which the kernel turns
	# into the memory disk md0; it is the root from there.
	qemu+=(-initrd "$image type=md_image")
	append+=(vfs.root.mountfrom=cd9660:/dev/md0)
fi
if [ -n "$gdb_port" ]; then
	qemu+=(-gdb "tcp:127.0.0.1:$gdb_port")
	[ -n "$wait_gdb" ] && qemu+=(-S)
	echo "boot.sh: QEMU's gdb stub is on 127.0.0.1:$gdb_port; attach with"
	echo "  gdb -ex 'target remote 127.0.0.1:$gdb_port' $kernel"
	[ -n "$wait_gdb" ] && echo "boot.sh: QEMU waits for gdb's 'continue'"
fi
for w in "${words[@]}"; do
	case $w in
	-*m*)
		echo "boot.sh: -m mutes the console: the kernel's messages do not show," \
			"and the shell's prompt comes once init starts it on the console's" \
			"terminal (ttyd0)." ;;
	-*a*)
		echo "boot.sh: -a: the kernel asks for the root at a \"mountroot>\" prompt" \
			"(cd9660:/dev/md0 is the image)." ;;
	esac
done
echo "boot.sh: Ctrl-A X quits QEMU."
exec "${qemu[@]}" "${qemu_extra[@]}" -append "${append[*]}"
