# Display drivers from Python: in process, a Python-hosted server fed by a C++ renderer process and by
# a Python client, and the GIL released while a client blocks on its socket.
import os
import socket
import subprocess
import threading

import numpy as np
import pytest

import Tavik
import TavikImage
from conftest import box


def pattern(image, width, height, channels):
    """The renderer helper's values: a distinct finite float per (image, x, y, channel)."""
    y, x, c = np.meshgrid(np.arange(height, dtype=np.uint32), np.arange(width, dtype=np.uint32),
                          np.arange(channels, dtype=np.uint32), indexing="ij")
    h = (np.array(image, dtype=np.uint32) * np.uint32(0x9E3779B1)) ^ (x * np.uint32(0x85EBCA77)) ^ \
        (y * np.uint32(0xC2B2AE3D)) ^ (c * np.uint32(0x27D4EB2F))
    h ^= h >> np.uint32(15)
    h *= np.uint32(0x2C1B3C6D)
    h ^= h >> np.uint32(12)
    bits = (h & np.uint32(0x83FFFFFF)) | np.uint32(0x38000000)
    return bits.view(np.float32)


def test_an_in_process_driver_assembles_buckets_into_the_stored_image():
    window = box(0, 0, 5, 3)
    driver = TavikImage.DisplayDriver.create("ImageDisplayDriver", window, window, ["R", "G"],
                                             {"handle": "python-in-process", "header:note": "hello"})
    assert isinstance(driver, TavikImage.ImageDisplayDriver)
    assert not driver.scanLineOrderOnly() and driver.acceptsRepeatedData()
    values = pattern(1, 6, 4, 2)
    driver.imageData(box(0, 0, 5, 1), values[0:2])
    driver.imageData(box(0, 2, 5, 3), values[2:4].reshape(-1))
    with pytest.raises(Tavik.Exception, match="^Invalid dataSize value.$"):
        driver.imageData(box(0, 0, 1, 1), np.zeros(3, np.float32))
    with pytest.raises(Tavik.Exception, match="^The box is outside image data window.$"):
        driver.imageData(box(5, 3, 6, 3), np.zeros(4, np.float32))
    driver.imageClose()
    stored = TavikImage.ImageDisplayDriver.storedImage("python-in-process")
    assert stored is driver.image()
    assert stored.blindData()["note"] == "hello"
    for i, c in enumerate("RG"):
        np.testing.assert_array_equal(stored.channels.readable(c).view(np.uint32), values[..., i].view(np.uint32))
    assert TavikImage.ImageDisplayDriver.removeStoredImage("python-in-process") is stored
    assert TavikImage.ImageDisplayDriver.storedImage("python-in-process") is None
    with pytest.raises(Tavik.Exception, match='^Display driver "NoSuchDriver" not registered$'):
        TavikImage.DisplayDriver.create("NoSuchDriver", window, window, ["R"])


def renderer(*arguments):
    helper = os.path.join(os.environ["TAVIK_TEST_HELPERS"], "DisplayRenderer")
    return subprocess.run([helper, *map(str, arguments)], capture_output=True, text=True, timeout=120)


def test_a_python_server_receives_an_image_from_a_renderer_process():
    server = TavikImage.DisplayDriverServer()
    assert 0 < server.portNumber() < 65536
    width, height = 37, 21
    result = renderer("127.0.0.1", server.portNumber(), "ImageDisplayDriver", "python-remote", 7, width, height, 8)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "scanLineOrderOnly=0 acceptsRepeatedData=1"
    image = TavikImage.ImageDisplayDriver.removeStoredImage("python-remote")
    assert image.dataWindow == box(0, 0, width - 1, height - 1)
    expected = pattern(7, width, height, 4)
    for i, c in enumerate("RGBA"):
        np.testing.assert_array_equal(image.channels.readable(c).view(np.uint32), expected[..., i].view(np.uint32))
    # The server keeps its default refusals of drivers that act beyond this process.
    refused = renderer("127.0.0.1", server.portNumber(), "ClientDisplayDriver", "relay", 1, 4, 4, 4)
    assert refused.returncode == 1
    assert 'Display driver type "ClientDisplayDriver" may not be opened by a remote client.' in refused.stderr
    assert server.limits()["refusedDriverTypes"] == {"ClientDisplayDriver", "MPlayDisplayDriver"}


def test_a_python_client_renders_into_a_python_server_from_another_thread():
    server = TavikImage.DisplayDriverServer()
    window = box(0, 0, 15, 11)
    values = pattern(3, 16, 12, 3)
    errors = []

    def render():
        try:
            client = TavikImage.DisplayDriver.create(
                "ClientDisplayDriver", window, window, ["R", "G", "B"],
                {"displayHost": "127.0.0.1", "displayPort": str(server.portNumber()),
                 "remoteDisplayType": "ImageDisplayDriver", "handle": "python-threaded"})
            for y in range(0, 12, 4):
                client.imageData(box(0, y, 15, y + 3), values[y:y + 4])
            client.imageClose()
        except Exception as e:  # reported by the main thread
            errors.append(e)

    thread = threading.Thread(target=render)
    thread.start()
    thread.join(120)
    assert not thread.is_alive() and not errors
    image = TavikImage.ImageDisplayDriver.removeStoredImage("python-threaded")
    for i, c in enumerate("RGB"):
        np.testing.assert_array_equal(image.channels.readable(c), values[..., i])


def test_the_gil_is_released_while_a_client_waits_on_its_socket():
    # A server written in Python answers the client's open request by closing the connection. It can
    # only run while the client, on another thread, is inside the library waiting for the answer.
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(60)
    port = listener.getsockname()[1]
    received = []

    def client():
        try:
            TavikImage.ClientDisplayDriver(box(0, 0, 1, 1), box(0, 0, 1, 1), ["Y"],
                                           {"displayHost": "127.0.0.1", "displayPort": str(port),
                                            "remoteDisplayType": "ImageDisplayDriver"})
        except RuntimeError as e:
            received.append(e)

    thread = threading.Thread(target=client)
    thread.start()
    connection, _ = listener.accept()
    connection.settimeout(60)
    header = connection.recv(7)
    connection.close()
    listener.close()
    thread.join(60)
    assert len(header) == 7
    assert not thread.is_alive() and len(received) == 1


def test_driver_creation_errors_carry_the_librarys_texts():
    window = box(0, 0, 1, 1)
    with pytest.raises(Tavik.Exception, match='^CompoundData has no child named "displayHost".$'):
        TavikImage.ClientDisplayDriver(window, window, ["Y"], {})
    with pytest.raises(TypeError):
        TavikImage.ClientDisplayDriver(window, window, ["Y"], {"displayHost": object()})
    with pytest.raises(Tavik.Exception, match="^MPlayDisplayDriver only supports 1, 3, and 4 channel images$"):
        TavikImage.MPlayDisplayDriver(window, window, ["R", "G"])


def test_server_limits_and_the_status_of_stored_images():
    server = TavikImage.DisplayDriverServer(bindAddress="127.0.0.1", maxSessions=4, idleTimeout=2.5,
                                            keepAbandonedImages=True)
    limits = server.limits()
    assert limits["maxSessions"] == 4
    assert limits["idleTimeout"] == 2.5
    assert limits["keepAbandonedImages"] is True
    assert limits["refusedParameters"] == {"imdisplayExtraArguments", "imdisplayProgram"}
    assert limits["refusedParameters"] == set(TavikImage.DisplayDriver.trustedOnlyParameters())
    assert limits["allowedParameters"] == set()
    assert limits["requiresSecret"] is False
    assert ("imdisplayProgram", "program") in [p[:2] for p in TavikImage.DisplayDriver.creationParameters("MPlayDisplayDriver")]
    window = box(0, 0, 3, 3)
    client = TavikImage.DisplayDriver.create(
        "ClientDisplayDriver", window, window, ["Y"],
        {"displayHost": "127.0.0.1", "displayPort": str(server.portNumber()),
         "remoteDisplayType": "ImageDisplayDriver", "handle": "python-status"})
    client.imageClose()
    assert TavikImage.ImageDisplayDriver.storedImageStatus("python-status") == "closed"
    TavikImage.ImageDisplayDriver.removeStoredImage("python-status")
    assert TavikImage.ImageDisplayDriver.storedImageStatus("python-status") == "none"
    with pytest.raises(Exception, match='Invalid bind address "nowhere"'):
        TavikImage.DisplayDriverServer(bindAddress="nowhere")
