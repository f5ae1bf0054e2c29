"""Shows a build's progress from its output, read on stdin: one line per stage
(configuring, compiling, installing), and while compiling the compiler's count
("[ 12/85] trov-core/src/trovrun_core/engine/attempts.cc"). On a terminal the count
stays on one line; in a log a line is printed every tenth of the way. Every line
read is also written to the log file given as the first argument, which the
caller shows when the build fails.

Understands ninja's "[n/N] ..." lines, and the "*** ..." stage lines of
scikit-build-core (pip install -v).
"""

import re
import sys

STEP = re.compile(r"^\[(\d+)/(\d+)\] (.*)$")
# ninja's description of one step: "Building CXX object CMakeFiles/x.dir/<source>.o"
SOURCE = re.compile(r"(?:Building \w+ object|Linking \w+ \w+ library|Linking \w+ executable) (.*)$")
STAGES = {
    "Configuring CMake": "configuring",
    "Building project": "compiling",
    "Installing project": "installing",
    "Making wheel": "packaging",
}


def short(description):
    m = SOURCE.match(description)
    if not m:
        return description
    what = m.group(1)
    what = re.sub(r"^CMakeFiles/[^/]+\.dir/", "", what)
    return re.sub(r"\.o$", "", what)


def main():
    log = open(sys.argv[1], "w", encoding="utf-8", errors="replace")
    indent = sys.argv[2] if len(sys.argv) > 2 else "    "
    tty = sys.stdout.isatty()
    shown_tenth = -1
    pending_cr = False

    def say(text):
        nonlocal pending_cr
        if pending_cr:
            sys.stdout.write("\n")
            pending_cr = False
        sys.stdout.write(indent + text + "\n")
        sys.stdout.flush()

    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace")
        log.write(line)
        line = line.rstrip("\n").strip()  # pip -v indents its build's lines
        m = STEP.match(line)
        if m:
            n, total = int(m.group(1)), int(m.group(2))
            if n == 0:
                continue  # ninja's own checks before the build
            text = f"[{n:>{len(str(total))}}/{total}] {short(m.group(3))}"
            if tty:
                width = 100
                sys.stdout.write("\r" + (indent + text)[:width].ljust(width))
                sys.stdout.flush()
                pending_cr = True
            else:
                tenth = n * 10 // total
                if tenth != shown_tenth or n == total:
                    shown_tenth = tenth
                    say(text)
            continue
        if line.startswith("*** "):
            for key, stage in STAGES.items():
                if key in line:
                    shown_tenth = -1
                    say(stage)
    if pending_cr:
        sys.stdout.write("\n")
    log.close()


if __name__ == "__main__":
    main()
