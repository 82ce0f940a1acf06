#!/usr/bin/env python3
"""Boots the default root image the way a person does (tools/boot.sh)
and types at the shell on the serial console: device nodes, sysctl, ps,
dmesg, the file tools, pipes, redirections, variables and quoting, a parse error, ^C and ^Z, a
module loaded and unloaded, the debugger (a module's function by its
shown name, a breakpoint in the shell's read and next across its sleep), exit (init starts a new shell) and reboot
(QEMU ends through the kernel's reboot path); then a second boot where
init gets SIGINT, the kernel's shutdown request. One line per check:
"ok console.<name>", "FAIL console.<name>: why" or "skipped
console.<name>: why"; the console is kept as console.log in the work
directory."""

import argparse
import os
import re
import select
import socket
import subprocess
import sys
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
from patience import patience  # noqa: E402  (boot limits that grow with the load)

PROMPT = b"@kp@ "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Console:
    def __init__(self, argv, log):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.buf = b""
        self.log = log

    def _read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self.log.write(chunk)
        self.buf += chunk
        return True

    def until(self, text, seconds):
        """What came up to and including text, or None after seconds."""
        deadline = time.monotonic() + seconds
        while text not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.5)):
                return None
        i = self.buf.index(text) + len(text)
        got, self.buf = self.buf[:i], self.buf[i:]
        return got

    def type(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def run(self, line, seconds=60):
        """Types a line; its output up to the next prompt (None: none)."""
        self.type(line.encode() + b"\r")
        got = self.until(PROMPT, seconds)
        if got is None:
            return None
        text = got.decode("utf-8", "replace").replace("\r\n", "\n")
        # Drop the echoed line and the prompt.
        text = text[:-len(PROMPT)]
        first = text.find("\n")
        return text[first + 1:] if first >= 0 else ""


class Checks:
    def __init__(self):
        self.failed = 0
        self.lines = []

    def check(self, name, ok, why=""):
        line = "ok console.%s" % name if ok else "FAIL console.%s: %s" % (name, why)
        self.failed += not ok
        self.lines.append(line)
        print(line, flush=True)

    def expect(self, name, got, *wants, absent=()):
        if got is None:
            return self.check(name, False, "no prompt came back")
        missing = [w for w in wants if not re.search(w, got, re.M)]
        present = [a for a in absent if re.search(a, got, re.M)]
        self.check(name, not missing and not present,
                   "missing %r, unwanted %r in %r" % (missing, present, got[-600:]))

    def skip(self, name, why):
        self.lines.append("skipped console.%s: %s" % (name, why))
        print(self.lines[-1], flush=True)


def type_slowly(con, data, gap=0.0003):
    """Key by key, reading the echo as it comes."""
    for i in range(len(data)):
        con.type(data[i:i + 1])
        time.sleep(gap)
        if i % 256 == 255:
            con._read(0)


def long_lines(con, c):
    """Lines of many lengths, typed and pasted: each runs whole or is
    refused whole (by the shell, or by the terminal past what it holds),
    a refusal says so in words and the prompt comes back, and the marker
    typed after it runs once."""
    for n in (100, 1000, 1100, 4000, 7000, 8191, 10000):
        for how in ("typed", "pasted"):
            tag = "%s%d" % (how[0], n)
            # echo HEAD aaa...a TAIL: a piece of it run alone would show
            # as an echo without HEAD or TAIL, or as "TAIL" run as a command.
            head, tail = "H%s" % tag, "T%secho INJECTED" % tag
            line = "echo %s " % head
            line += "a" * (n - len(line) - len(tail) - 1) + " " + tail
            data = line.encode() + b"\r"
            if how == "typed":
                type_slowly(con, data)
            else:
                con.type(data)
            # The marker once the line is over (a person waits to see it):
            # typed ahead into full queues it would be lost itself.
            first = con.until(PROMPT, 60)
            prompted = first is not None
            first = first or b""
            # Quoted, so that its echo does not pass for its output.
            con.type(("echo MARK\"\"%s\r" % tag).encode())
            got = con.until(("MARK%s\r\n" % tag).encode() + PROMPT, 60)
            name = "line_%s_%d" % (how, n)
            if got is None:
                c.check(name, False, "the marker did not run: %r" % con.buf[-300:])
                con.type(b"\x15\r")
                con.until(PROMPT, 30)
                continue
            text = (first + got).decode("utf-8", "replace").replace("\r\n", "\n")
            whole = line[len("echo "):]
            ran = ("\n%s\n" % whole) in text
            pieces = [l for l in text.split("\n")
                      if ("INJECTED" in l or re.match(r"^a+( |$)", l) or "not found" in l)
                      and l.strip() != whole and ("echo " + head) not in l]
            marks = [l for l in text.split("\n") if l.endswith("MARK" + tag) and "echo" not in l]
            said = re.search(r"^(line too long for the terminal: thrown away"
                             r"|sh: line longer than 8191 bytes: not run)$", text, re.M)
            c.check(name, (ran or (n > 4000 and said)) and prompted and not pieces
                    and len(marks) == 1,
                    "ran %r, said %r, prompt %r, pieces %r, markers %r in %r"
                    % (ran, bool(said), prompted, [p[:60] for p in pieces], marks, text[-300:]))


def paste_lines(con, c):
    """Fifty lines pasted at once (4.7 kB) all run, in order, and the
    serial driver lost nothing on the way."""
    # The quotes tell the output from the echo of the pasted text, which
    # the terminal mixes into it; each output line is written at once.
    lines = ['echo P%02d "p"%s' % (i, "p" * 79) for i in range(50)]
    con.type(("\r".join(lines) + "\recho PAS\"\"TED\r").encode())
    got = con.until(b"PASTED\r\n" + PROMPT, 120)
    text = (got or con.buf).decode("utf-8", "replace")
    outs = re.findall(r"P(\d\d) p{80}\r\n", text)
    c.check("paste_lines", outs == ["%02d" % i for i in range(50)],
            "ran %r of 50 in %r" % (outs, text[-300:]))
    # A 12 kB here-document pasted at once, more than the terminal's
    # queues hold: the serial driver keeps the rest back until the shell
    # has read them, and every line lands in the file.
    body = ["b%03d %s" % (i, "x" * 75) for i in range(150)]
    con.type(("cat >/tmp/big <<EOF\r" + "\r".join(body) + "\rEOF\r").encode())
    echo = con.until(b"EOF\r\n", 120) or b""
    got = con.until(PROMPT, 120)
    out = con.run("cat /tmp/big; rm /tmp/big") if got else None
    back = [l for l in (out or "").split("\n") if re.match(r"^b\d{3} x{75}$", l)]
    c.check("paste_12k", back == body and b"\a" not in echo,
            "%d of 150 lines back, bell %r" % (len(back), b"\a" in echo))
    time.sleep(1.5)  # the driver reports its overflows once a second
    c.expect("paste_no_overflow", con.run("dmesg"), r"sio0", absent=[r"sio0: .*overflow"])


def session(con, c):
    """Checks at one shell; True when the shell answered throughout."""
    long_lines(con, c)
    paste_lines(con, c)
    out = con.run("ls /dev")
    c.expect("ls_dev", out, r"^console$", r"^null$", r"^ttyd0$", r"^md0$", r"^zero$")
    c.expect("sysctl_read", con.run("sysctl kern.ostype"), r"^kern\.ostype: TARNO$")
    c.expect("sysctl_subtree", con.run("sysctl kern.osrelease kern.ostype; sysctl hw | cat"),
             r"^kern\.osrelease: \S+", r"^hw\.ncpu: 1$", r"^hw\.pagesize: 4096$")
    c.expect("rc_ran", con.run("sysctl -n kern.hostname"), r"^kestova$")
    c.expect("sysctl_write", con.run("sysctl kern.hostname=edge1; uname -n"),
             r"^kern\.hostname: kestova -> edge1$", r"^edge1$")
    # -a lists the named values, not the internal calls of the "sysctl" node.
    out = con.run("sysctl -a | head -n 1; sysctl -a | grep -c '^sysctl\\.'; "
                  "sysctl -a | grep -c '^kern\\.ostype: TARNO$'")
    c.expect("sysctl_all", out, r"^kern\.\w+: ", r"^0$", r"^1$", absent=[r"^sysctl\."])
    # An option sysctl does not take is named as such, and nothing is set.
    c.expect("sysctl_bad_option", con.run("sysctl -w kern.hostname=x; echo rc=$?; uname -n"),
             r"^sysctl: unknown option -w$", r"^usage: sysctl ", r"^rc=1$", r"^edge1$",
             absent=[r"unknown oid"])
    c.expect("ps", con.run("ps -ax"), r"^\s+1\s+0\s.*\binit$", r"\bsh$", r"\bps$")
    # Plain ps: this user's processes on a terminal, named as in /dev.
    c.expect("ps_tty", con.run("ps; ps -q"), r"\bttyd0\s+sh$", r"^usage: ps ",
             absent=[r"\binit$", r"0x[0-9a-f]+\s"])
    c.expect("pipe", con.run("echo piped | cat | cat; ls /bin | cat"),
             r"^piped$", r"^sh$", r"^ls$")
    c.expect("redirect_null", con.run("echo gone > /dev/null; echo rc=$?"),
             r"^rc=0$", absent=[r"gone"])
    c.expect("redirect_in", con.run("cat < /etc/rc"), r"kern\.hostname=kestova")
    c.expect("redirect_err", con.run("ls /nonexistent 2> /dev/null || echo failed $?"),
             r"^failed 1$", absent=[r"nonexistent"])
    c.expect("append_readonly", con.run("echo x >> /etc/rc; echo rc=$?"),
             r"^sh: /etc/rc: ", r"^rc=1$")
    c.expect("vars_quotes", con.run("X='a  b'; echo \"[$X]\" '[$X]' [$X] $?"),
             r"^\[a  b\] \[\$X\] \[a  b\] 0$")
    c.expect("export", con.run("export GREETING=hi; sh -c 'echo got $GREETING'"),
             r"^got hi$")
    c.expect("and_or", con.run("cat /none && echo no || echo yes; echo $?"),
             r"^cat: /none: ", r"^yes$", r"^0$", absent=[r"^no$"])
    c.expect("not_found", con.run("nosuchtool; echo $?"), r"^sh: nosuchtool: not found$",
             r"^127$")
    c.expect("unclosed_quote", con.run("echo 'oops"), r"^sh: missing closing '$")
    c.expect("syntax_error", con.run("echo a | | echo b; echo after"),
             r"^sh: syntax error near \|$", absent=[r"^after$", r"^a$"])
    c.expect("cd", con.run("cd /sbin; ls | cat; cd; echo $PWD"), r"^init$", r"^/$")
    c.expect("background", con.run("sleep 1 & wait; echo waited"),
             r"^\[1\] \d+$", r"^waited$")
    # $! names the last background job's process, which wait takes.
    out = con.run("sleep 1 & echo bg=$!; wait $!; echo rc=$?")
    m = re.search(r"^\[\d+\] (\d+)$", out or "", re.M)
    c.expect("last_background", out, r"^bg=%s$" % (m.group(1) if m else r"\d+"), r"^rc=0$")
    # SIGTERM leaves the interactive shell alone (kill 0 ends its jobs, not
    # it); a shell running a command string still ends on it.
    c.expect("term_ignored", con.run("echo $$; kill -TERM $$; kill 0; echo alive $$; "
                                     "sh -c 'kill -TERM $$; echo no'; echo rc=$?"),
             r"^(\d+)\nalive \1$", r"^rc=143$", absent=[r"^no$"])
    # ^C ends the foreground job, not the shell.
    con.type(b"sleep 60\r")
    time.sleep(2)
    con.type(b"\x03")
    c.check("interrupt_prompt", con.until(PROMPT, 30) is not None, "no prompt after ^C")
    c.expect("interrupt", con.run("echo rc=$?", 30), r"^rc=130$")
    # ^C at the read builtin: its status says so, and the prompt comes on
    # a line of its own.
    con.type(b"read v\r")
    time.sleep(2)
    con.type(b"\x03")
    got = con.until(PROMPT, 30)
    c.check("interrupt_read", got is not None and re.search(rb"\^C\r?\n" + re.escape(PROMPT) + b"$", got)
            is not None, "after ^C: %r" % (got or con.buf)[-80:])
    c.expect("interrupt_read_status", con.run("echo rc=$?", 30), r"^rc=130$")
    # ^Z stops it; the shell lists it and brings it back.
    con.type(b"sleep 60\r")
    time.sleep(2)
    con.type(b"\x1a")
    got = con.until(PROMPT, 30)
    c.expect("suspend", got and got.decode("utf-8", "replace"), r"Stopped\s+sleep 60")
    c.expect("jobs", con.run("jobs"), r"^\[1\] Stopped\s+sleep 60$")
    c.expect("bg", con.run("bg; jobs"), r"^\[1\] Running\s+sleep 60$")
    con.type(b"fg\r")
    time.sleep(2)
    con.type(b"\x03")
    c.check("fg_prompt", con.until(PROMPT, 30) is not None, "no prompt after ^C")
    c.expect("fg", con.run("echo rc=$?", 30), r"^rc=130$")
    out = con.run("kldload /boot/modules/hello.ko; kldstat; sysctl debug.hello_loads")
    c.expect("kldload", out, r"hello: loaded", r"^/boot/modules/hello\.ko: id \d+$",
             r"hello\.ko$", r"^debug\.hello_loads: 1$")
    c.expect("kldunload", con.run("kldunload hello.ko && echo unloaded; sysctl debug.hello_loads"),
             r"hello: unloaded", r"^unloaded$", r"unknown oid 'debug\.hello_loads'")
    c.expect("dmesg", con.run("dmesg | cat"), r"md0: Preloaded image",
             absent=[r"\x00", r"^<\d+>"])
    c.expect("dmesg_raw", con.run("dmesg -r | head -n 3"), r"^<\d+>")
    # The file tools (this boot has no data disk); messages in words.
    c.expect("text_tools", con.run("grep -n kestova /etc/rc; head -n 1 /etc/rc | wc -l"),
             r"^\d+:sysctl kern\.hostname=kestova", r"^\s+1$")
    c.expect("cat_n", con.run("cat -n /etc/rc | tail -n 2; wc -l /etc/rc"),
             r"^\s+\d+\t\S", r"^\s+\d+ /etc/rc$")
    c.expect("file_tools", con.run("cd /tmp && mkdir -p t/d && cp /etc/rc t/rc && mv t/rc t/d && "
                                   "ls t/d; rm -r t; ls t; cd /"),
             r"^rc$", r"^ls: t: No such file or directory$")
    c.expect("tool_errors", con.run("mkdir /x; ls /nonexistent; df /"),
             r"^mkdir: /x: Read-only file system$",
             r"^ls: /nonexistent: No such file or directory$", r"^Filesystem ", r"\s/$")
    out = con.run("sleep 60 &")
    m = re.search(r"^\[(\d+)\] (\d+)$", out or "", re.M)
    c.check("kill_job", m is not None, "no job line in %r" % out)
    if m:
        c.expect("kill", con.run("kill %s; wait %%%s; echo rc=$?" % (m.group(2), m.group(1))),
                 r"^rc=143$")
    shell_features(con, c)
    return True


def shell_features(con, c):
    """The shell as a person uses it: descriptors, patterns, builtins,
    compound commands, job names and messages in words."""
    c.expect("dup_into_pipe", con.run("ls /nonexistent 2>&1 | cat > /dev/null; echo rc=$?; "
                                      "ls /nonexistent 2>&1 | cat"),
             r"^rc=0$", r"^ls: /nonexistent: ")
    c.expect("dup_close", con.run("echo gone 1>&-; echo err 1>&2 2>/dev/null; echo kept"),
             r"^kept$", absent=[r"^gone$"])
    c.expect("glob", con.run("echo /dev/md* /bin/[ck]a* /none*"),
             r"^/dev/md0 (/dev/md1 )?/dev/mdctl /bin/cat /none\*$")  # md1: /tmp
    c.expect("glob_quoted", con.run("echo '/dev/md*' /dev/md\\*"), r"^/dev/md\* /dev/md\*$")
    c.expect("builtins", con.run("cd /dev; pwd; cd /; true && echo t; false || echo f; "
                                 "[ -d /dev ] && test -f /etc/rc && [ a != b ] && echo tests"),
             r"^/dev$", r"^t$", r"^f$", r"^tests$")
    c.expect("test_error", con.run("[ 1 -lt x ]; echo rc=$?"), r"integer expected", r"^rc=2$")
    c.expect("read", con.run("echo one two three | { read a b; echo \"$b/$a\"; }"),
             r"^two three/one$")
    c.expect("compound", con.run("for i in 1 2 3; do if [ $i = 2 ]; then continue; fi; "
                                 "echo i$i; done; n=; while [ \"$n\" != xxx ]; do n=x$n; done; "
                                 "echo n=$n"), r"^i1$", r"^i3$", r"^n=xxx$", absent=[r"^i2$"])
    # A compound command over several lines: the shell asks for the rest.
    con.type(b"if true\r")
    c.check("continuation", con.until(b"> ", 30) is not None, "no continuation prompt")
    c.expect("multiline", con.run("then echo multi; fi"), r"^multi$")
    # ^C at the prompt for the rest drops the command; $? says so.
    con.type(b"true; if true\r")
    got = con.until(b"> ", 30)
    con.type(b"\x03")
    got = got and con.until(PROMPT, 30)
    c.expect("continuation_interrupt", got and con.run("echo rc=$?"), r"^rc=130$")
    # A here-document: its lines are the command's input, never commands
    # of their own, in a file, through a pipe, expanded or kept whole.
    # Typed as a person does, each line after the shell asks for more.
    def here(lines):
        for l in lines[:-1]:
            con.type(l.encode() + b"\r")
            if con.until(b"> ", 30) is None:
                con.until(PROMPT, 5)
                return None
        return con.run(lines[-1], 30)

    out = here(["V=val; cat >/tmp/hd <<EOF", "echo INJECTED $V", "\tx", "EOF"])
    out = out + (con.run("cat /tmp/hd; rm /tmp/hd") or "") if out is not None else None
    c.expect("heredoc_file", out, r"^echo INJECTED val$", r"^\tx$",
             absent=[r"^INJECTED", r"not found"])
    out = here(["cat <<'E' | wc -l; cat <<-T", "$V one", "two", "E", "\tthree", "\tT"])
    c.expect("heredoc_pipe", out, r"^\s+2$", r"^three$", absent=[r"not found"])
    # A file without a "#!" line runs as a script of the shell, found by
    # path or through PATH; one with NUL bytes (a binary) stays an error.
    out = here(["cat >/tmp/nb <<'E'", "echo script $0 $1", "E"])
    out = out + (con.run("chmod +x /tmp/nb; /tmp/nb one; echo rc=$?; PATH=/tmp:/bin; nb two; "
                         "PATH=/bin:/sbin; cp /boot/modules/hello.ko /tmp/bin; chmod +x /tmp/bin; "
                         "/tmp/bin; echo rc=$?; rm /tmp/nb /tmp/bin") or "") if out is not None else None
    c.expect("script_without_interpreter", out, r"^script /tmp/nb one$", r"^rc=0$",
             r"^script /tmp/nb two$", r"^sh: /tmp/bin: Exec format error$", r"^rc=126$")
    c.expect("set_e", con.run("sh -c 'set -e; true; false; echo no'; echo rc=$?;"
                              " sh -c 'set -e; if false; then :; fi; false || echo cond'"),
             r"^rc=1$", r"^cond$", absent=[r"^no$"])
    c.expect("exit_status", con.run("sh -c 'exit 300'; echo rc=$?; sh -c 'exit 3x'; echo rc=$?"),
             r"^rc=44$", r"^exit: 3x: numeric argument required$", r"^rc=2$")
    # The prompt's variables expand.
    con.type(b"cd /tmp; PS1='[$PWD]@kp@ '\r")
    got = con.until(b"[/tmp]" + PROMPT, 30)
    c.check("prompt_expands", got is not None, "prompt %r" % con.buf[-80:])
    con.type(b"cd /; PS1='@kp@ '\r")
    con.until(b"\n" + PROMPT, 30)
    c.expect("set_x", con.run("set -x; echo traced; set +x"), r"^\+ echo traced$", r"^traced$")
    # A line longer than the shell takes, from a pipe, is refused whole.
    out = con.run("x=%s; { for i in 1 2 3 4 5 6 7 8 9; do echo -n $x; done; "
                  "echo ' ; echo INJECTED'; echo echo after; } | sh" % ("a" * 1000))
    out2 = con.run("{ for i in 1 2 3 4 5 6 7 8 9; do echo -n $x; done; echo; } | "
                   "{ read v; echo rc=$?; }; echo $x | { read v; echo ${#}got $v; } | wc -c")
    c.expect("read_long_line", out2, r"^read: line longer than 8191 bytes$", r"^rc=2$",
             r"^\s*1006$")
    c.expect("script_long_line", out, r"^sh: line longer than 8191 bytes: not run$",
             r"^after$", absent=[r"INJECTED", r"^a{10}"])
    c.expect("error_words", con.run("cat /etc/nosuch"), r"^cat: /etc/nosuch: No such file or directory$")
    c.expect("redirect_error_words", con.run("echo x > /nodir/f"),
             r"^sh: /nodir/f: [A-Z][a-z-]+( [a-z-]+)+$")
    # Job names: %N for kill, a message in words when the job is gone.
    out = con.run("sleep 60 &")
    m = re.search(r"^\[(\d+)\] \d+$", out or "", re.M)
    if m:
        c.expect("kill_percent", con.run("kill %%%s; sleep 1" % m.group(1)),
                 r"^\[%s\] Terminated\s+sleep 60$" % m.group(1))
    else:
        c.check("kill_percent", False, "no job line in %r" % out)
    out = con.run("sleep 60 &")
    m = re.search(r"^\[(\d+)\] \d+$", out or "", re.M)
    if m:
        c.expect("kill_9", con.run("kill -9 %%%s; sleep 1" % m.group(1)),
                 r"^\[%s\] Killed\s+sleep 60$" % m.group(1))
    out = (con.run("true &") or "") + (con.run("sleep 1") or "")
    c.expect("done", out, r"^\[\d+\] Done\s+true$")
    # A job stopped and continued by signals from kill: jobs follows it,
    # one line per job.
    out = con.run("sleep 60 &")
    m = re.search(r"^\[(\d+)\] \d+$", out or "", re.M)
    if m:
        n = m.group(1)
        out = con.run("kill -STOP %%%s; sleep 1; jobs" % n)
        c.check("kill_stop", out is not None and
                len(re.findall(r"^\[%s\] Stopped\s+sleep 60$" % n, out, re.M)) == 1,
                "not one Stopped line in %r" % out)
        c.expect("kill_cont", con.run("kill -CONT %%%s; sleep 1; jobs" % n),
                 r"^\[%s\] Running\s+sleep 60$" % n, absent=[r"Stopped"])
        c.expect("kill_continued", con.run("kill %%%s; sleep 1" % n),
                 r"^\[%s\] Terminated\s+sleep 60$" % n)
    else:
        c.check("kill_stop", False, "no job line in %r" % out)
    c.expect("kill_nojob", con.run("kill %9"), r"^kill: %9: no such job$")
    # A background job reading the terminal stops, and the shell says so.
    out = (con.run("cat &") or "") + (con.run("sleep 1") or "")
    m = re.search(r"^\[(\d+)\] Stopped\s+cat$", out, re.M)
    c.check("bg_read_stops", m is not None, "no Stopped line in %r" % out)
    if m:
        c.expect("kill_stopped", con.run("kill %%%s; sleep 1" % m.group(1)),
                 r"^\[%s\] Terminated\s+cat$" % m.group(1))
    # ^Z stops the job with a message; fg brings it back.
    con.type(b"sleep 60\r")
    time.sleep(2)
    con.type(b"\x1a")
    got = con.until(PROMPT, 30)
    text = got.decode("utf-8", "replace") if got else None
    c.expect("stopped_message", text, r"\[\d+\] Stopped\s+sleep 60")
    m = re.search(r"\[(\d+)\] Stopped", text or "")
    con.type(b"fg %%%s\r" % (m.group(1).encode() if m else b"1"))
    c.check("fg_percent", con.until(b"sleep 60\r\n", 30) is not None, "fg did not name the job")
    time.sleep(1)
    con.type(b"\x03")
    c.check("fg_interrupt", con.until(PROMPT, 30) is not None, "no prompt after ^C")


def debugger(con, c):
    """The in-kernel debugger entered from the shell: a breakpoint where
    the shell reads its next line, then next across that read, which
    sleeps until a line comes while other threads run: the stop is at
    the read's own return, in the shell's thread."""
    DB = b"db> "
    shpid = (con.run("echo $$") or "").strip()
    con.run("kldload /boot/modules/hello.ko")
    con.type(b"sysctl debug.kdb.enter=1\r")
    got = con.until(DB, 60)
    c.check("ddb_enter", got is not None and b"KDB: enter: sysctl debug.kdb.enter" in got,
            "no db> prompt: %r" % (got or con.buf)[-300:])
    if got is None:
        return
    # A module's C++ function typed as the debugger shows it.
    con.type(b"x/i hello_event\r")
    got = con.until(DB, 30)
    c.check("ddb_module_function", got is not None and
            re.search(rb"\r\nhello_event:\s+\w+", got) is not None,
            "x/i hello_event: %r" % (got or con.buf)[-300:])
    con.type(b"break ttread\r")
    con.until(DB, 30)
    con.type(b"c\r")
    got = con.until(DB, 60)
    c.check("ddb_break_shell_read", got is not None and
            re.search(rb"\[thread pid %s tid \d+ \]\r\nBreakpoint at +ttread: " % shpid.encode(), got)
            is not None, "no stop at ttread in the shell (pid %s): %r" % (shpid, (got or con.buf)[-300:]))
    con.type(b"delete ttread\r")
    con.until(DB, 30)
    con.type(b"next\r")
    time.sleep(2)
    # A comment line for the shell: the read returns with it.
    con.type(b"#\r")
    got = con.until(DB, 120)
    c.check("ddb_next_across_sleep", got is not None and
            re.search(rb"\[thread pid %s tid \d+ \]\r\nStopped at +ttread\+0x[0-9a-f]+: +ret\b" %
                      shpid.encode(), got) is not None,
            "next did not stop at ttread's return in the shell: %r" % (got or con.buf)[-300:])
    con.type(b"c\r")
    c.check("ddb_continue", con.until(PROMPT, 60) is not None, "no shell prompt after c")
    con.run("kldunload hello.ko")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boot", required=True, help="tools/boot.sh")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=patience(180))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    log = open(os.path.join(a.work, "console.log"), "wb")
    argv = [a.boot, "--no-build", "--kernel", a.kernel, "--image", a.image,
            "--sio1-port", str(free_port()), "--no-disk"]
    c = Checks()
    # A port free when asked for may be taken by another test before QEMU
    # binds it; that boot ends at once, and another port is tried.
    for _ in range(3):
        con = Console(argv, log)
        got = con.until(b"# ", a.timeout)
        if got is not None or b"Address already in use" not in con.buf:
            break
        con.proc.wait()
        argv[argv.index("--sio1-port") + 1] = str(free_port())
    try:
        c.check("prompt", got is not None, "no prompt after %d s" % a.timeout)
        if got is None:
            return 1
        c.check("init_console", re.search(rb"(^|[\r\n])init:", got) is None, "init complained: %r" % got[-400:])
        # The start-up's routing demo: what rtcfg configured and what
        # rtmirror mirrored, equal to the kernel's dump.
        c.check("routing_demo", re.search(rb"rtcfg: configured 1 devices, 1 units, 1 families", got)
                is not None and b"rtmirror: matches net.routetable" in got,
                "no routing demo before the prompt: %r" % got[-600:])
        con.type(b'PS1="@k""p@ "\r')
        con.until(PROMPT, 30)
        pid1 = con.run("echo $$")
        # init tells the kernel its start-up scripts ran.
        c.expect("init_rc_complete", con.run("sysctl -n kern.init_rc_complete"), r"^1$")
        session(con, c)
        debugger(con, c)
        # exit: init starts a new shell on the console.
        con.type(b"exit\r")
        c.check("exit", con.until(b"# ", 60) is not None, "no new prompt after exit")
        con.type(b'PS1="@k""p@ "\r')
        con.until(PROMPT, 30)
        pid2 = con.run("echo $$")
        c.check("new_shell", pid1 is not None and pid2 is not None and pid1 != pid2,
                "shell pids %r and %r" % (pid1, pid2))
        con.type(b"reboot\r")
        got = con.until(b"Rebooting...", 120)
        c.check("reboot_message", got is not None, "no \"Rebooting...\"")
        try:
            status = con.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        c.check("reboot_ends_qemu", status == 0, "QEMU exit status %r" % status)
    finally:
        if con.proc.poll() is None:
            con.proc.kill()
            con.proc.wait()
        con.until(b"\0\0never", 0.2)
        log.close()
    # The kernel's polite shutdown request is SIGINT to init (the shell's
    # kill stands in for it): init ends every process and reboots. A
    # second boot started at the same moment, both leaving sio1's port
    # to boot.sh, must come up too: each picks a port the other lacks.
    bare = [w for w in argv if w != argv[argv.index("--sio1-port") + 1] and w != "--sio1-port"]
    con = Console(bare, log2 := open(os.path.join(a.work, "console-sigint.log"), "wb"))
    twin = Console(bare, log3 := open(os.path.join(a.work, "console-twin.log"), "wb"))
    try:
        c.check("sigint_prompt", con.until(b"# ", a.timeout) is not None, "no prompt")
        c.check("twin_prompt", twin.until(b"# ", a.timeout) is not None,
                "no prompt from a boot started beside it: %r" % twin.buf[-300:])
        twin.proc.kill()
        twin.proc.wait()
        con.type(b"sleep 100 & kill -INT 1\r")
        got = con.until(b"Rebooting...", 120)
        c.check("sigint_init", got is not None and b"init: shutting down" in got,
                "no \"init: shutting down\" then \"Rebooting...\" in %r" % (got or con.buf)[-400:])
        try:
            status = con.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        c.check("sigint_ends_qemu", status == 0, "QEMU exit status %r" % status)
    finally:
        for one in (con, twin):
            if one.proc.poll() is None:
                one.proc.kill()
                one.proc.wait()
        log2.close()
        log3.close()
    print("console: %d failed" % c.failed)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
