"""Builds servosim._core with the project's own CMake build (the target
servosim_python, which links the library's code and its exactness flags)
and puts it into the package. The source tree is this folder's parent."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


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


setup(ext_modules=[CMakeExtension("servosim._core")], cmdclass={"build_ext": CMakeBuild})
