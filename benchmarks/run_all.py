"""Every benchmark in one run, each on the cores and threads its figures are quoted for.

    python benchmarks/run_all.py [--cores 2,3,4,5,6,7,8,9]

Files, device calls, captures and ray casting on the first two cores with OMP_NUM_THREADS=2; the
captures again at 1, 2, 4 and 8 threads on as many cores, in three rounds; two cameras in two
threads on four cores. Each script runs ours and its peer (OpenCV, Open3D, numpy) in turns, so
both meet the same load on a shared machine: the ratios hold better than the times.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCALING_ROUNDS = 3


def run(title, script, cores, threads, *arguments):
    """Runs a benchmark script and returns its output, which it prints under `title` unless
    that is None."""
    if title is not None:
        print(f"\n== {title}: cores {','.join(map(str, cores))}, OMP_NUM_THREADS={threads}", flush=True)
    result = subprocess.run([sys.executable, os.path.join(HERE, script), *arguments], check=True,
                            env={**os.environ, "OMP_NUM_THREADS": str(threads)}, stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if title is not None:
        print(result.stdout, end="", flush=True)
    return result.stdout


def default_capture_ms(output, size="2048 x 1536"):
    """The default capture's time in a bench_capture.py output."""
    for line in output.splitlines():
        if line.startswith(f"{size} default"):
            return float(line.split()[4])
    raise ValueError(f"no {size} default capture in the output")


def memory_ms(output):
    """The memory pass's time in a bench_capture.py output."""
    for line in output.splitlines():
        if line.startswith("memory,"):
            return float(line.split()[6])
    raise ValueError("no memory pass in the output")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cores", help="comma-separated CPU numbers (default: the ones this process may use)")
    arguments = parser.parse_args()
    cores = ([int(c) for c in arguments.cores.split(",")] if arguments.cores
             else sorted(os.sched_getaffinity(0)))
    two = cores[:2]
    run("PNG files", "bench_images.py", two, len(two))
    run("point-map files", "bench_point_maps.py", two, len(two))
    run("device calls", "bench_devices.py", two, len(two))
    run("capture and ray casting", "bench_capture.py", two, len(two), "captures", "views", "open3d")
    run("dual-camera capture", "bench_stereo.py", two, len(two))
    run("scenes of meshes", "bench_scene.py", two, len(two))
    run("fixed-marker compensation", "bench_compensator.py", two, len(two))
    # Rounds of every thread count in turn, so that each count meets the machine's slower
    # and faster spells; the best of the rounds is compared.
    counts = [threads for threads in (1, 2, 4, 8) if threads <= len(cores)]
    for threads in sorted({1, 2, 4, 8} - set(counts)):
        print(f"\n== capture at {threads} threads: only {len(cores)} cores given, skipped")
    scaling, memory = {threads: [] for threads in counts}, {}
    for turn in range(SCALING_ROUNDS):
        for threads in counts:
            if turn == 0:
                output = run(f"capture at {threads} threads", "bench_capture.py", cores[:threads], threads, "memory",
                             "captures")
                memory[threads] = memory_ms(output)
            else:
                output = run(None, "bench_capture.py", cores[:threads], threads, "default")
            scaling[threads].append(default_capture_ms(output))
    best = {threads: min(times) for threads, times in scaling.items()}
    print(f"\n== 2048 x 1536 default capture by threads, best of {SCALING_ROUNDS} rounds: " +
          ", ".join(f"{threads}: {ms:.1f} ms ({best[1] / ms:.2f}x)" for threads, ms in best.items()))
    print("   the memory alone, as fast as numpy reads and writes it in as many threads: " +
          ", ".join(f"{threads}: {memory[1] / ms:.2f}x" for threads, ms in memory.items()))
    for turn in range(SCALING_ROUNDS):
        print(f"   round {turn + 1}: " + ", ".join(
            f"{threads}: {times[turn]:.1f} ms ({scaling[1][turn] / times[turn]:.2f}x)" for threads, times in scaling.items()))
    if len(cores) >= 4:
        run("two cameras in two threads", "bench_capture.py", cores[:4], 2, "pair")
    else:
        print(f"\n== two cameras in two threads: only {len(cores)} cores given, skipped")


if __name__ == "__main__":
    main()
