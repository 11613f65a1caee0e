"""ondo streams and asynchronous captures: background frames, drops, errors, closing."""
import asyncio
import threading

import numpy as np
import pytest

import ondo
import ondo_virtual
from ondo_fixtures import SMALL, USB_SERIAL, usb_camera  # noqa: F401


def test_a_stream_yields_count_distinct_frames_in_order(usb_camera):
    frames = list(usb_camera.stream(4, settings=SMALL))
    stamps = [frame.timestamp_us for frame in frames]
    assert len(frames) == 4 and stamps == sorted(stamps) and len(set(stamps)) == 4
    assert all(frame.points.shape == (256, 320, 3) and frame.valid.any() for frame in frames)
    for frame in frames:
        frame.close()


@pytest.mark.parametrize("drop", ["oldest", "newest", "none"])
def test_a_slow_reader_sees_the_drop_policy(usb_camera, drop):
    with usb_camera.stream(settings=SMALL, queue=1, drop=drop) as stream:
        first = next(stream)
        # While the reader holds back, the thread fills the queue and keeps capturing.
        pause = threading.Event()
        while not (stream.dropped >= 2 or (drop == "none" and len(stream._frames) == 1)):
            pause.wait(0.01)
        second = next(stream)
        if drop == "oldest":
            assert second.timestamp_us > first.timestamp_us and stream.dropped >= 2
        elif drop == "newest":
            # The frame queued first was kept; the ones after it were let go.
            assert stream.dropped >= 2
        else:
            assert stream.dropped == 0
        first.close()
        second.close()


def test_frames_dropped_or_left_in_the_queue_are_freed(usb_camera):
    usb_camera.capture(SMALL).close()
    before = ondo_virtual.live_data_objects()["point_maps"]
    with usb_camera.stream(settings=SMALL, queue=2) as stream:
        next(stream).close()
        while stream.dropped < 2:
            threading.Event().wait(0.01)
    assert ondo_virtual.live_data_objects()["point_maps"] == before


def test_stopping_a_stream_midway_stops_its_thread(usb_camera):
    stream = usb_camera.stream(settings=SMALL)
    for frame in stream:
        frame.close()
        break
    stream.close()
    assert not stream._thread.is_alive()
    assert list(stream) == []
    with usb_camera.capture(SMALL) as frame:  # the camera is free again
        assert frame.valid.any()


def test_a_capture_error_inside_a_stream_is_raised_after_the_frames_before_it(usb_camera):
    stream = usb_camera.stream(settings=SMALL, drop="none", queue=4)
    first = next(stream)
    ondo_virtual.inject_fault("Ondo::X1::Capture", code=9, message="device stopped answering")
    frames = []
    with pytest.raises(ondo.DeviceError, match="stopped answering"):
        for frame in stream:
            frames.append(frame)
    assert all(f.timestamp_us > first.timestamp_us for f in frames)
    assert list(stream) == [] and not stream._thread.is_alive()
    for frame in [first, *frames]:
        frame.close()


def test_unplugging_the_device_mid_stream_raises_a_device_error(usb_camera):
    with usb_camera.stream(settings=SMALL) as stream:
        next(stream).close()
        ondo_virtual.set_unplugged(USB_SERIAL)
        with pytest.raises(ondo.DeviceError):
            for frame in stream:
                frame.close()


def test_closing_the_camera_while_streaming_ends_the_stream():
    camera = ondo.open(USB_SERIAL)
    stream = camera.stream(settings=SMALL)
    kept = next(stream)
    closer = threading.Thread(target=camera.close)
    closer.start()
    closer.join()
    assert not camera.is_open and not stream._thread.is_alive()
    assert list(stream) == []
    # A frame taken before the close is still the user's.
    assert kept.points.shape == (256, 320, 3) and kept.valid.any()
    kept.close()


@pytest.mark.parametrize("arguments, words", [
    ({"drop": "middle"}, "drop must be one of"),
    ({"queue": 0}, "queue of at least 1"),
    ({"count": -1}, "count of 0 or more"),
])
def test_a_stream_refuses_meaningless_arguments(usb_camera, arguments, words):
    with pytest.raises(ValueError, match=words):
        usb_camera.stream(**arguments)


def test_capture_async_leaves_the_event_loop_running(usb_camera):
    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        ticker = asyncio.ensure_future(tick())
        frames = await asyncio.gather(usb_camera.capture_async(SMALL), usb_camera.capture_async(SMALL))
        ticker.cancel()
        return frames, ticks

    frames, ticks = asyncio.run(main())
    assert ticks > 1 and all(f.valid.any() for f in frames)
    assert frames[0].timestamp_us != frames[1].timestamp_us
    np.testing.assert_array_equal(frames[0].points.shape, (256, 320, 3))
    for frame in frames:
        frame.close()


def test_capture_async_raises_the_sdks_failure(usb_camera):
    ondo_virtual.inject_fault("Ondo::X1::Capture", code=5, message="not now", count=1)
    with pytest.raises(ondo.WrongState, match="not now"):
        asyncio.run(usb_camera.capture_async(SMALL))
