"""Two builds of PyOndo side by side: the same captures' bits, and their times in turns.

    python benchmarks/bench_builds.py LANDED NEW [--cores 2,8] [--rounds 5]

LANDED and NEW are folders holding an installed build (PyOndo*.so, ondo_virtual*.so and
PyOndo.libs/), for example copies of a virtual environment's site-packages files, or "-"
for the build this interpreter imports. First the digests of depth, confidence, points,
normals and images of X1 captures on both built-in devices (repeated default captures,
which keep and then use the response cache, a region, normals, truncation, downsampling,
HDR) and of X2 captures, under every loop width the processor offers (the environment
switches ONDO_VIRTUAL_NO_AVX512 and ONDO_VIRTUAL_NO_AVX2), must agree between the builds.
Then, on each core count (the first that many cores this process may use, as many
OpenMP threads), the 2048 x 1536 X1 and X2 default captures and captures with normals are
timed, the builds taking turns (which goes first alternates); each round's figure is the best of 7
captures, and the table gives each build's median over the rounds, their ratio, and the
ratio of the best rounds (steadier on a shared machine).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import hashlib, json, sys, time
import numpy as np
import ondo_virtual
import PyOndo as ondo

def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:16]

def x1_options(**fields):
    o = ondo.X1_CaptureOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o

def x2_options(**fields):
    o = ondo.X2_CaptureOptions()
    for name, value in fields.items():
        setattr(o, name, value)
    return o

ondo.SystemInit()
devices = ondo.SystemListDevices(ondo.SystemListDeviceTypeEnum.All)[1]

def opened(camera, device):
    assert camera.Open()
    if device.GetDeviceInfo()[1].support_protective_cover:
        assert camera.OpenProtectiveCover()
    return camera

def digests():
    found = {}
    for device in devices:
        name = device.GetDeviceInfo()[1].name
        camera = opened(ondo.X1.Create(device, ondo.CameraID.CameraID_Left), device)
        steps = [("default", x1_options())] * 4 + [
            ("region", x1_options(roi=ondo.ROI(96, 64, 640, 400))),
            ("normals", x1_options(calc_normal=True, calc_normal_radius=3)),
            ("truncated", x1_options(truncate_z_min=650.0, truncate_z_max=1000.0)),
            ("downsampled", x1_options(downsample_distance=4.0)),
            ("hdr", x1_options(hdr_exposure_times=3, calc_normal=True)),
            ("manual bilateral", x1_options(use_auto_bilateral_filter=False, bilateral_filter_kernal_size=3,
                                            bilateral_filter_depth_sigma=2.0, bilateral_filter_space_sigma=1.0))]
        for k, (label, opts) in enumerate(steps):
            assert camera.Capture(opts), ondo.GetLastErrorMessage()
            points = camera.GetPointMap()
            found[f"X1 {name} {k} {label}"] = [digest(np.array(r)) for r in (
                camera.GetDepthMap(), camera.GetConfidenceMap(), points, points.GetNormalDataPtr(),
                camera.GetImage())]
        camera.Close()
        info = device.GetDeviceInfo()[1]
        if not info.support_x2:
            continue
        camera = opened(ondo.X2.Create(device), device)
        steps = [("default", x2_options())] * 4 + [
            ("region", x2_options(roi=ondo.ROI(96, 40, 1000, 504))),
            ("normals", x2_options(calc_normal=True)),
            ("white", x2_options(projector_color=ondo.ProjectorColor.ProjectorColor_White))]
        for k, (label, opts) in enumerate(steps):
            assert camera.Capture(opts), ondo.GetLastErrorMessage()
            found[f"X2 {name} {k} {label}"] = [digest(np.array(r)) for r in (
                camera.GetDepthMap(), camera.GetConfidenceMap(), camera.GetPointMap(),
                camera.GetImage(ondo.CameraID.CameraID_Left), camera.GetImage(ondo.CameraID.CameraID_Right))]
        camera.Close()
    return found

def times():
    device = devices[1]
    found = {}
    for kind, make, options in (("X1", lambda: ondo.X1.Create(device, ondo.CameraID.CameraID_Left), x1_options),
                                ("X2", lambda: ondo.X2.Create(device), x2_options)):
        camera = opened(make(), device)
        for label, opts in (("default", options()), ("normals", options(calc_normal=True))):
            for _ in range(4):  # warm: buffers, the kept response
                assert camera.Capture(opts)
            best = float("inf")
            for _ in range(7):
                start = time.perf_counter()
                assert camera.Capture(opts)
                best = min(best, time.perf_counter() - start)
            found[f"{kind} {label}"] = best * 1000
        camera.Close()
    return found

print(json.dumps(digests() if sys.argv[1] == "digests" else times()))
"""


def run(build, what, cores, env=None):
    environment = {**os.environ, "OMP_NUM_THREADS": str(len(cores)), **(env or {})}
    if build != "-":
        environment["PYTHONPATH"] = os.path.abspath(build)
    result = subprocess.run([sys.executable, "-c", CHILD, what], env=environment, check=True, text=True,
                            stdout=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("landed")
    parser.add_argument("new")
    parser.add_argument("--cores", default="2,8", help="core counts to time on (default 2,8)")
    parser.add_argument("--cpus", help="comma-separated CPU numbers to take the cores from (default: all allowed)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-digests", action="store_true")
    arguments = parser.parse_args()
    allowed = ([int(c) for c in arguments.cpus.split(",")] if arguments.cpus
               else sorted(os.sched_getaffinity(0)))
    if not arguments.no_digests:
        widths = [{}]
        if "avx2" in open("/proc/cpuinfo").read():
            widths += [{"ONDO_VIRTUAL_NO_AVX512": "1"}, {"ONDO_VIRTUAL_NO_AVX2": "1"}]
        landed = run(arguments.landed, "digests", allowed[:4])
        for env in widths:
            new = run(arguments.new, "digests", allowed[:4], env)
            differing = [key for key in landed if landed[key] != new.get(key)]
            print(f"digests {' '.join(env) or 'widest loops'}: {len(landed)} captures, "
                  f"{len(differing)} differ{': ' + ', '.join(differing) if differing else ''}", flush=True)
    print(f"{'cores':>5} {'capture':<12} {'landed ms':>10} {'new ms':>8} {'new/landed':>10} {'best of each':>14}")
    for count in (int(c) for c in arguments.cores.split(",")):
        cores = allowed[:count]
        rounds = {"landed": [], "new": []}
        for k in range(arguments.rounds):
            order = [("landed", arguments.landed), ("new", arguments.new)]
            for name, build in order if k % 2 == 0 else order[::-1]:
                rounds[name].append(run(build, "times", cores))
        for key in rounds["landed"][0]:
            landed = statistics.median(r[key] for r in rounds["landed"])
            new = statistics.median(r[key] for r in rounds["new"])
            best = min(r[key] for r in rounds["new"]) / min(r[key] for r in rounds["landed"])
            print(f"{count:>5} {key:<12} {landed:>10.1f} {new:>8.1f} {new / landed:>10.3f} {best:>14.3f}", flush=True)


if __name__ == "__main__":
    main()
