"""Reads a verbose pip build from stdin, keeps all of it in a log file and prints only
progress: the compiler's warnings and errors, and a line with the build's steps done
every few seconds (one line rewritten in place on a terminal), so that a build of
minutes neither floods the screen nor looks stuck. Standard library only: it runs with
any python3.

Usage: pip install -v ... 2>&1 | python3 scripts/build_progress.py LABEL LOG_FILE
"""
import re
import sys
import threading
import time

NINJA_STEP = re.compile(r"^\s*\[(\d+)/(\d+)\]\s+(.*)")
ALWAYS_SHOWN = re.compile(r"(warning|error):|FAILED:|CMake Error|CMake Warning")
EVERY_SECONDS = 10


def main(label, log_path):
    terminal = sys.stdout.isatty()
    start = time.monotonic()
    state = {"steps": None, "last": "", "shown_at": 0.0, "dirty": False}
    lock = threading.Lock()

    def show(force=False):
        now = time.monotonic()
        if not force and now - state["shown_at"] < (0.2 if terminal else EVERY_SECONDS):
            return
        done, total = state["steps"] or (0, 0)
        what = f"{done} of {total} steps" if total else "configuring"
        line = f"{label}: {what}, {now - start:.0f} s{state['last']}"
        if terminal:
            sys.stdout.write("\r\033[K" + line[:150])
        else:
            sys.stdout.write(line + "\n")
        sys.stdout.flush()
        state["shown_at"] = now
        state["dirty"] = terminal

    def heartbeat():
        while True:
            time.sleep(EVERY_SECONDS)
            with lock:
                show(force=True)

    threading.Thread(target=heartbeat, daemon=True).start()
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        for line in sys.stdin:
            log.write(line)
            with lock:
                step = NINJA_STEP.match(line)
                if step:
                    state["steps"] = (int(step[1]), int(step[2]))
                    # The object or module just made, named by its source where there is one.
                    made = step[3].split()
                    if made[0] in ("Building", "Linking"):
                        made = [re.sub(r"^.*CMakeFiles/[^/]*\.dir/|\.o$", "", made[-1])]
                    state["last"] = ": " + " ".join(made)
                    show()
                elif ALWAYS_SHOWN.search(line):
                    if state["dirty"]:
                        sys.stdout.write("\n")
                        state["dirty"] = False
                    sys.stdout.write(line)
                    sys.stdout.flush()
    with lock:
        if state["steps"]:
            state["last"] = ""
            show(force=True)
        if state["dirty"]:
            sys.stdout.write("\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
