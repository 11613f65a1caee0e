"""Fixed line scans: profiles per second the device thread delivers against the trigger rate
asked for, over a box on the conveyor.

    python benchmarks/bench_line_scan.py [repeats]

For each rate a scan of `seconds` of the device clock runs at real time; the time is from
StartFixedLineScan until StopFixedLineScan returns, which is once every trigger before it has
its profile, so a thread that falls behind shows as fewer profiles per second than asked.
The last row lets the clock run a million times faster, so every trigger is due at once: the
rate the thread can sustain. Each figure is the median of `repeats` scans (default 3)."""
import json
import statistics
import sys
import time

import ondo_virtual
import PyOndo as P

SCENE = json.dumps({
    "objects": [
        {"name": "table", "type": "plane", "size": [1200, 1200], "material": {"grey": 0.45}},
        {"name": "box", "type": "box", "size": [110, 80, 50], "pose": {"position": [-95, 0, 25]},
         "material": {"grey": 0.5}}],
    "conveyor": {"direction": [1, 0, 0], "speed": 250, "objects": ["box"]}})


def device_time(x2):
    return x2.GetTimestamp()[1]


def scan_rate(x2, opts):
    """Profiles per second from start to the return of the stop."""
    start = time.perf_counter()
    assert x2.StartFixedLineScan(opts), P.GetLastErrorMessage()
    begun = device_time(x2)
    while device_time(x2) < begun + opts.line_scanner_scan_time_ms * 1000:
        time.sleep(0.0005)
    assert x2.StopFixedLineScan()
    elapsed = time.perf_counter() - start
    point_map = x2.GetFixedLineScanPointMap()
    profiles = point_map.GetSize().height
    P.PointMap.Destroy(point_map)
    return profiles, profiles / elapsed


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    ondo_virtual.reset()
    ondo_virtual.load_scene(SCENE)
    assert P.SystemInit()
    x2 = P.X2.Create(P.SystemFindDevice("D2C2211080"))
    assert x2.Open() and x2.OpenProtectiveCover()
    width = x2.GetCameraResolution()[1].height
    print(f"box on a 250 mm/s belt, {width} samples per profile, 1 s scans at real time")
    print(f"{'trigger':34} {'asked /s':>9} {'profiles':>9} {'got /s':>9} {'got/asked':>9}")
    cases = [("software (every 1 ms)", dict(trigger_mode=P.TriggerMode.TriggerMode_SoftWare), 1000.0)]
    for khz in (2.0, 5.0, 10.0, 20.0):
        cases.append((f"fixed rate {khz:g} kHz", dict(trigger_mode=P.TriggerMode.TriggerMode_FixedRate,
                                                      auto_set_fixed_rate=False, fixed_rate=khz), khz * 1000))
    for label, fields, asked in cases:
        opts = P.X2_CaptureOptions()
        opts.line_scanner_scan_time_ms = 1000
        opts.line_scanner_exposure_time_us = 40  # within the 50 us between triggers at 20 kHz
        for name, value in fields.items():
            setattr(opts, name, value)
        runs = [scan_rate(x2, opts) for _ in range(repeats)]
        profiles = runs[0][0]
        got = statistics.median(rate for _, rate in runs)
        print(f"{label:34} {asked:9.0f} {profiles:9d} {got:9.0f} {got / asked:9.2f}")

    ondo_virtual.set_clock_rate(1e6)
    opts = P.X2_CaptureOptions()
    opts.line_scanner_scan_time_ms = 1000
    opts.trigger_mode = P.TriggerMode.TriggerMode_FixedRate
    opts.auto_set_fixed_rate = False
    opts.fixed_rate = 20.0
    opts.line_scanner_exposure_time_us = 40
    runs = [scan_rate(x2, opts) for _ in range(repeats)]
    print(f"{'all due at once (sustainable)':34} {'':9} {runs[0][0]:9d} {statistics.median(r for _, r in runs):9.0f}")
    x2.Close()
    P.X2.Destroy(x2)
    P.SystemShutdown()


if __name__ == "__main__":
    main()
