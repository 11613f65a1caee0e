"""Discovery and device calls: cost per call from Python, beside the cheapest SDK call.

    python benchmarks/bench_devices.py [repeats]

Each figure is the best of `repeats` runs (default 5) of a loop of calls."""
import json
import sys
import threading
import time

import ondo_virtual
import PyOndo
from PyOndo import NetworkDevice, SystemListDeviceTypeEnum as Filter


def per_call_us(function, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def threaded_listing_us(threads, calls):
    def work():
        for _ in range(calls):
            PyOndo.SystemListDevices(Filter.All)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return (time.perf_counter() - start) / (threads * calls) * 1e6


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    ondo_virtual.reset()
    for n in range(14):
        ondo_virtual.add_device(json.dumps({"sn": f"BENCH{n:03d}", "type": "GigE" if n % 2 else "USB"}))
    assert PyOndo.SystemInit()
    device = PyOndo.SystemFindDevice("D2C2211080")
    light = NetworkDevice.NetworkDevice_LightMachine

    rows = [
        ("GetLastError (floor: one SDK call)", lambda: PyOndo.GetLastError()),
        ("SystemListDevices(All), 16 devices", lambda: PyOndo.SystemListDevices(Filter.All)),
        ("SystemListDevices(USB), 8 devices", lambda: PyOndo.SystemListDevices(Filter.USB)),
        ("SystemFindDevice(serial)", lambda: PyOndo.SystemFindDevice("D2C2211080")),
        ("Device.GetDeviceInfo()", lambda: device.GetDeviceInfo()),
        ("GetDeviceInfo, then .name and .type", lambda: (lambda info: (info.name, info.type))(device.GetDeviceInfo()[1])),
        ("Device.GetNetworkConfig(part)", lambda: device.GetNetworkConfig(light)),
    ]
    print(f"{'call':42} {'us/call':>9}")
    for label, function in rows:
        print(f"{label:42} {per_call_us(function, 2000, repeats):9.2f}")
    for threads in (1, 4):
        print(f"{f'SystemListDevices, {threads} thread(s)':42} {threaded_listing_us(threads, 2000):9.2f}")

    document = json.dumps({"devices": [{"sn": f"CFG{n:04d}", "name": "Bench", "type": "GigE",
                                        "cameras": [{"id": "Left", "width": 640, "height": 480,
                                                     "fx": 800, "fy": 800}]} for n in range(1000)]})
    start = time.perf_counter()
    ondo_virtual.load_config(document)
    print(f"{'load_config, 1000 devices (ms)':42} {(time.perf_counter() - start) * 1e3:9.2f}")
    PyOndo.SystemShutdown()
    ondo_virtual.reset()


if __name__ == "__main__":
    main()
