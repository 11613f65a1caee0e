"""Every benchmark in one run, each on the cores and threads its figures are quoted for.

    python benchmarks/run_all.py [--cores 2,3,4,5,6,7,8,9]

Files, device calls, captures and ray casting on the first two cores with OMP_NUM_THREADS=2; the
captures again at 1, 2, 4 and 8 threads on as many cores; two cameras in two threads
on four cores. Each script runs ours and its peer (OpenCV, Open3D, numpy) in turns, so
both meet the same load on a shared machine: the ratios hold better than the times.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(title, script, cores, threads, *arguments):
    print(f"\n== {title}: cores {','.join(map(str, cores))}, OMP_NUM_THREADS={threads}", flush=True)
    subprocess.run([sys.executable, os.path.join(HERE, script), *arguments], check=True,
                   env={**os.environ, "OMP_NUM_THREADS": str(threads)},
                   preexec_fn=lambda: os.sched_setaffinity(0, cores))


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
    run("capture and ray casting", "bench_capture.py", two, len(two))
    run("dual-camera capture", "bench_stereo.py", two, len(two))
    run("scenes of meshes", "bench_scene.py", two, len(two))
    run("fixed-marker compensation", "bench_compensator.py", two, len(two))
    for threads in (1, 2, 4, 8):
        if threads > len(cores):
            print(f"\n== capture at {threads} threads: only {len(cores)} cores given, skipped")
            continue
        run(f"capture at {threads} threads", "bench_capture.py", cores[:threads], threads, "captures")
    if len(cores) >= 4:
        run("two cameras in two threads", "bench_capture.py", cores[:4], 2, "pair")
    else:
        print(f"\n== two cameras in two threads: only {len(cores)} cores given, skipped")


if __name__ == "__main__":
    main()
