#!/usr/bin/python3
"""tavik-image view in headless Chromium: a renderer streams a 2048 x 1024 RGBA float image in 64 x 64
buckets to the viewer; measured are the time from the renderer's close to the page reporting the image
complete, against the time the renderer took to send it (goal: at most 0.5 x), and the page's frame
time while buckets arrive against its idle frame time (goal: at most 2 x).

Usage: bench/viewer_benchmark.py [RUNS]   (TAVIK_BINARY_DIR: the build, default build-bench/)
"""

import os
import statistics
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "test", "tools", "viewer"))
os.environ.setdefault("TAVIK_BINARY_DIR", os.path.join(root, "build-bench"))
import viewer_support as vs  # noqa: E402

WIDTH, HEIGHT, BUCKET = 2048, 1024, 64


def median_interval(stats):
    intervals = stats["intervals"]
    return statistics.median(intervals) if intervals else float("nan")


def render_and_wait(viewer, driver, handle, count):
    figures = vs.render(viewer, handle, WIDTH, HEIGHT, BUCKET)
    complete_at = vs.wait_for(driver, f"tavikViewer.images().length == {count} && "
                                      f"tavikViewer.images()[{count - 1}].completeAt", timeout=120, interval=0.005)
    return figures, complete_at


def run(viewer, driver, index):
    # The time to complete, with the page drawing as it does for a user (arrivals a few times a second).
    driver.execute_script("tavikViewer.resetCosts()")
    figures, complete_at = render_and_wait(viewer, driver, f"lag-{index}", 2 * index + 1)
    send = figures["sendMilliseconds"]
    lag = complete_at - figures["closeEpochMilliseconds"]
    # Where the page spent it: handling the messages, uploading textures, and when the last bytes came.
    costs = driver.execute_script("return tavikViewer.costs()")
    # Frame times, with the page drawing every frame: idle, then while a render arrives.
    driver.execute_script("tavikViewer.setOptions({continuous: true}); tavikViewer.resetFrameStats()")
    time.sleep(2.0)
    idle = driver.execute_script("return tavikViewer.frameStats()")
    driver.execute_script("tavikViewer.resetFrameStats()")
    render_and_wait(viewer, driver, f"frames-{index}", 2 * index + 2)
    busy = driver.execute_script("return tavikViewer.frameStats()")
    driver.execute_script("tavikViewer.setOptions({continuous: false})")
    return {
        "send_ms": send, "lag_ms": lag, "lag_ratio": lag / send,
        "idle_frame_ms": median_interval(idle), "busy_frame_ms": median_interval(busy),
        "busy_frame_max_ms": max(busy["intervals"]) if busy["intervals"] else float("nan"),
        "busy_frames": len(busy["intervals"]),
        "receive_ms": costs["receiveMs"], "upload_ms": costs["uploadMs"], "messages": costs["messages"],
        "last_message_ms": costs["lastMessageAt"] - figures["closeEpochMilliseconds"],
        "last_arrival_ms": costs["lastArrivalAt"] - figures["closeEpochMilliseconds"],
        "last_inflated_ms": costs["lastInflatedAt"] - figures["closeEpochMilliseconds"],
    }


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    results = []
    with vs.Viewer() as viewer, vs.browser() as driver:
        driver.get(viewer.url)
        vs.wait_for(driver, "window.tavikViewer && tavikViewer.state.connected")
        for i in range(runs):
            r = run(viewer, driver, i)
            results.append(r)
            print(f"run {i + 1}: sent in {r['send_ms']:.1f} ms, complete on the page {r['lag_ms']:.1f} ms after "
                  f"the close ({r['lag_ratio']:.2f} x the send time); frame time idle {r['idle_frame_ms']:.1f} ms, "
                  f"while arriving {r['busy_frame_ms']:.1f} ms median over {r['busy_frames']} frames "
                  f"(worst {r['busy_frame_max_ms']:.1f} ms), "
                  f"{r['busy_frame_ms'] / r['idle_frame_ms']:.2f} x idle; the page spent {r['receive_ms']:.0f} ms on "
                  f"{r['messages']} messages and {r['upload_ms']:.0f} ms uploading; after the close its last message "
                  f"arrived at {r['last_arrival_ms']:.0f} ms, was inflated at {r['last_inflated_ms']:.0f} ms and "
                  f"taken in at {r['last_message_ms']:.0f} ms", flush=True)
    lag = [r["lag_ratio"] for r in results]
    frames = [r["busy_frame_ms"] / r["idle_frame_ms"] for r in results]
    print(f"close-to-complete / send: {min(lag):.2f} to {max(lag):.2f} (goal <= 0.5); "
          f"frame time arriving / idle: {min(frames):.2f} to {max(frames):.2f} (goal <= 2); "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
