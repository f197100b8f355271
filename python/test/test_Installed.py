# The installed modules import from the installation, beside the libraries they find relative to
# themselves, with no help from the build tree.
import os
import subprocess
import sys


def test_installed_modules_work_from_their_prefix(scratch):
    prefix = os.path.join(scratch, "prefix")
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    subprocess.run(["cmake", "--install", os.environ["TAVIK_BINARY_DIR"], "--prefix", prefix],
                   check=True, capture_output=True, env=environment)
    site = os.path.join(prefix, os.environ["TAVIK_PYTHON_INSTALL_DIR"])
    environment = dict(os.environ, PYTHONPATH=site)
    script = (
        "import TavikImage, numpy\n"
        "img = TavikImage.ImagePrimitive(((0, 0), (3, 3)), ((0, 0), (3, 3)))\n"
        "img.createChannel('R')[...] = 2.0\n"
        "out = TavikImage.ClampOp()(input=img, channels=['R'])\n"
        "print(TavikImage.__file__, float(out.channels['R'].max()))\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    module, value = result.stdout.split()
    assert module.startswith(site) and value == "1.0"
