"""Builds servosim._core with the project's own CMake build (the target
servosim_python, which links the library's code and its exactness flags)
and puts it into the package. The source tree is this folder's parent.

Everything the build writes goes outside the source tree (pip builds in
the tree it is given): into SERVOSIM_PIP_BUILD if set (kept, so that the
next install builds only what changed), else into a temporary folder that
is removed at the end."""

import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def _build_folder():
    kept = os.environ.get("SERVOSIM_PIP_BUILD")
    if kept:
        folder = pathlib.Path(kept).resolve()
        folder.mkdir(parents=True, exist_ok=True)
        return folder
    folder = pathlib.Path(tempfile.mkdtemp(prefix="servosim-pip-"))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


BUILD = _build_folder()


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "src" / "engine.h").is_file():
            raise RuntimeError(
                f"{ROOT}: not the servosim source tree; build from a clone (pip install ./python --no-build-isolation)"
            )
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DSERVOSIM_PYTHON=ON", "-DSERVOSIM_TESTS=OFF", "-DSERVOSIM_TOOLS=OFF", "-DSERVOSIM_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]  # fmt: skip
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(["cmake", "--build", str(build), "--target", "servosim_python", "-j", jobs])
        built = sorted((build / "python" / "servosim").glob("_core*"))
        built = [p for p in built if p.suffix in (".so", ".pyd")]
        if not built:
            raise RuntimeError(f"{build}: the build left no servosim/_core module")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    ext_modules=[CMakeExtension("servosim._core")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' build/ and servosim.egg-info/ out of the tree as well.
    options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD)}},
)
