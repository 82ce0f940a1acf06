#!/usr/bin/env python3
"""The mutation runner's own check: on sample.c, with sample_check.c as
its test (compiled by the host compiler, so the whole check takes
seconds), every mutant is caught but the one equivalent mutant, the one
that never ends is cut off as a time-out, the two that do not compile
are told apart; the failing check is named; nothing in a comment, a
string, an assert, a printf or a preprocessor line is mutated, nor C++
template brackets, shifts or operator names; the
checkout's uncommitted change and new file are what the scratch tree
builds, and the checkout itself is left as it was; a run stopped part
way is resumed, and a run after the last finds everything done."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MUTATE = os.path.join(HERE, "..", "..", "tools", "mutate.py")

# (line, what the line becomes) -> verdict; every other mutant is caught.
EXPECTED = {
    (17, "if (s >= max)"): "survived",
    (62, "n /= 1;"): "timeout",
    (73, "case 2:"): "did-not-build",
    (75, "case 1:"): "did-not-build",
}
# Lines whose mutants name the check that caught them.
CAUGHT_BY = {28: "find_past_n", 52: "tally", 35: "check_range_bad"}
QUIET_WORDS = ("mutate:", "assert(", "printf(", "SAMPLE_LIMIT 10")


# C++ the mutants must read right: template brackets, shifts, arrows,
# operator names, a lambda, raw strings, character literals, array bounds,
# logging and asserts. Every mutant it has, as (line, column, operator).
CXX = r"""template <typename T> static T pick(T a, T b) { return a < b ? a : b; }
struct cmp { bool operator<(const cmp &o) const { return k < o.k; } int k; };
static const char *names[4] = {"a < b", "x + 1"};
int run(struct s *p, int n)
{
	auto f = [&](int v) { return v + n; };
	int w = static_cast<int>(p->len) << 2;
	const char *r = R"(if (a == b) return 1;)";
	char c = '-';
	if (p->len >= n && w != 0)
		device_printf(p->dev, "n %d\n", n - 1);
	KASSERT(n > 0, ("n %d", n + 1));
	return f(w) - c;
}
"""
CXX_MUTANTS = sorted([
    (1, 58, "relational"), (2, 60, "relational"), (6, 33, "arith"), (7, 38, "constant"),
    (7, 38, "constant"), (10, 6, "negate"), (10, 13, "relational"), (10, 18, "logical"),
    (10, 23, "relational"), (10, 26, "constant"), (13, 14, "arith")])


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    if not shutil.which("git") or not shutil.which("cc"):
        print("FAIL mutate selftest: needs git and cc")
        return 1
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    work = tempfile.mkdtemp(prefix="mutate-selftest-")
    try:
        repo = os.path.join(work, "repo")
        os.makedirs(repo)
        git = ["git", "-c", "user.name=selftest", "-c", "user.email=selftest@invalid"]
        run(git + ["init", "-q"], repo)
        # Committed: sample.c with weight() wrong; the checkout's change
        # mends it and its test is a new, untracked file.
        with open(os.path.join(HERE, "sample.c")) as f:
            sample = f.read()
        with open(os.path.join(repo, "sample.c"), "w") as f:
            f.write(sample.replace("return 20;", "return 21;"))
        run(git + ["add", "sample.c"], repo)
        rc, out = run(git + ["commit", "-qm", "sample"], repo)
        expect(rc == 0, "commit: " + out)
        with open(os.path.join(repo, "sample.c"), "w") as f:
            f.write(sample)
        shutil.copy(os.path.join(HERE, "sample_check.c"), repo)
        before = run(["git", "status", "--porcelain"], repo)[1]

        rc, listing = run([sys.executable, MUTATE, "--top", repo, "sample.c", "--list"], repo)
        expect(rc == 0, "--list status %d: %s" % (rc, listing))
        lines = [l for l in listing.splitlines() if l.startswith("sample.c:")]
        lines_of = sample.splitlines()
        for l in lines:
            n = int(l.split(":")[1])
            text = lines_of[n - 1]
            expect(not any(w in text for w in QUIET_WORDS) and not text.lstrip().startswith(("/*", "*", "#")),
                   "mutant on a line left alone: " + l)

        with open(os.path.join(work, "sample.cc"), "w") as f:
            f.write(CXX)
        rc, cxx = run([sys.executable, MUTATE, "--top", work, "sample.cc", "--list"], work)
        got = sorted((int(l.split("\t")[0].split(":")[1]), int(l.split("\t")[0].split(":")[2]),
                      l.split("\t")[1]) for l in cxx.splitlines() if l.startswith("sample.cc:"))
        expect(rc == 0 and got == CXX_MUTANTS, "C++ mutants:\n" + cxx)

        cmd = [sys.executable, MUTATE, "--top", repo, "--scratch", os.path.join(work, "scratch"),
               "--results", os.path.join(work, "results.tsv"), "-j", "2", "--timeout", "5",
               "--build-command", 'cc -o "$MUTATE_BUILD/sample" sample.c sample_check.c',
               "sample.c", "--", '"$MUTATE_BUILD/sample"']
        # Stopped after a dozen, then resumed.
        rc, out = run(cmd[:2] + ["--limit", "12"] + cmd[2:], repo)
        expect(rc == 0 and "12 to run" in out, "first run, status %d:\n%s" % (rc, out))
        rc, out = run(cmd, repo)
        expect(rc == 0 and "12 already in" in out and "%d to run" % (len(lines) - 12) in out,
               "resumed run, status %d:\n%s" % (rc, out))
        rows = []
        with open(os.path.join(work, "results.tsv")) as f:
            header = None
            for line in f:
                cols = line.rstrip("\n").split("\t")
                if line.startswith("#"):
                    continue
                if header is None:
                    header = cols
                    continue
                rows.append(dict(zip(header, cols)))
        expect(len(rows) == len(lines), "%d results for %d mutants" % (len(rows), len(lines)))
        for r in rows:
            key = (int(r["line"]), r["after"])
            want = EXPECTED.get(key, "caught")
            expect(r["verdict"] == want, "%s:%s %s -> %s: %s, not %s (%s)" % (
                r["line"], r["col"], r["before"], r["after"], r["verdict"], want, r["test"]))
            if want == "caught" and int(r["line"]) in CAUGHT_BY:
                expect(CAUGHT_BY[int(r["line"])] in r["test"].split(","),
                       "line %s caught by %r, not %s" % (r["line"], r["test"],
                                                         CAUGHT_BY[int(r["line"])]))
        for key in EXPECTED:
            expect(any((int(r["line"]), r["after"]) == key for r in rows), "no mutant %s" % (key,))
        expect("1 survived" in out and "sample.c:17:" in out, "summary names the survivor:\n" + out)

        rc, again = run(cmd, repo)
        expect(rc == 0 and "0 to run" in again, "second run:\n" + again)
        with open(os.path.join(work, "results.tsv")) as f:
            expect(sum(1 for l in f if not l.startswith(("#", "file\t"))) == len(rows),
                   "the second run added rows")
        after = run(["git", "status", "--porcelain"], repo)[1]
        with open(os.path.join(repo, "sample.c")) as f:
            expect(f.read() == sample and after == before, "the checkout was changed")
    finally:
        subprocess.run(["git", "worktree", "prune"], cwd=os.path.join(work, "repo"),
                       capture_output=True)
        shutil.rmtree(work, ignore_errors=True)

    for f in failures:
        print("FAIL", f)
    print("mutate selftest: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
