"""The package as Python users meet it: type stubs, the abi3 wheel, the sdist."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

from conftest import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The version as written once, in CMakeLists.txt.
VERSION = re.search(r"project\(velm VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]

pytestmark = pytest.mark.skipif(SANITIZED, reason="packaging is checked on the regular build")
# Building the wheel and the sdist compiles velm twice more: the quick test run
# leaves it to the full one.
builds = pytest.mark.skipif(os.environ.get("VELM_SKIP_PACKAGE_BUILDS") == "1",
                            reason="wheel and sdist builds: run scripts/run-all-checks (or unset VELM_SKIP_PACKAGE_BUILDS)")


def venv_program(venv, name):
    """A program installed into the virtual environment `venv`."""
    if os.name == "nt":
        return venv / "Scripts" / f"{name}.exe"
    return venv / "bin" / name


def run(*args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert proc.returncode == 0, f"{args}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_stubs_match_the_module_and_type_check(tmp_path):
    pytest.importorskip("mypy")
    run(sys.executable, "-m", "mypy.stubtest", "velm", cwd=tmp_path)
    user = tmp_path / "use.py"
    user.write_text(
        "import pathlib\nimport velm\n"
        "from typing import Any\nd: dict[str, Any] = velm.deep_merge(['a.json', pathlib.Path('b.toml')], override={'a': 1}, interpolate=True)\n"
        "velm.cli()\n"
        "try:\n    pass\nexcept velm.ParseError as e:\n    v: ValueError = e\n"
        "o: velm.Origins = velm.origins(['a.json'], override={'a': 1}, explain=['a'])\n"
        "where: str = o['a']\nchanges: list[velm.Change] = o.history('a')\n"
        "steps: list[velm.Reference] = o.resolution(('a',))\nholds: str | None = changes[0].holds\n"
        "removes: bool = changes[0].removes\nkey: str = velm.path_of(('a', 0))\nalso: str = o.of(('a',))\n"
    )
    run(sys.executable, "-m", "mypy", "--strict", str(user), cwd=tmp_path)
    bad = tmp_path / "bad.py"
    bad.write_text("import velm\nvelm.deep_merge(['a.json'], interpolate='yes')\n")
    proc = subprocess.run([sys.executable, "-m", "mypy", str(bad)], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 1 and "interpolate" in proc.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(out), str(ROOT))
    wheels = list(out.glob("velm-*.whl"))
    assert len(wheels) == 1
    return wheels[0]


@builds
def test_one_abi3_wheel(wheel):
    assert wheel.name.startswith(f"velm-{VERSION}-cp310-abi3-")
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    assert "velm/_velm.abi3.so" in names
    assert {"velm/__init__.py", "velm/__main__.py", "velm/py.typed", "velm/_velm.pyi"} <= set(names)
    # The license travels with the wheel and matches what the metadata says.
    dist_info = f"velm-{VERSION}.dist-info"
    assert archive.read(f"{dist_info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
    metadata = archive.read(f"{dist_info}/METADATA").decode()
    assert "\nLicense-Expression: MIT\n" in metadata and "MIT License" in (ROOT / "LICENSE").read_text()
    assert f"\nVersion: {VERSION}\n" in metadata
    pytest.importorskip("abi3audit")
    run(sys.executable, "-m", "abi3audit", "--strict", "--report", str(wheel))


@builds
def test_wheel_and_sdist_install_into_fresh_environments(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv))
    python = venv_program(venv, "python")
    run(str(python), "-m", "pip", "install", "-q", "--no-deps", str(wheel))
    assert run(str(venv_program(venv, "velm")), "--version") == f"velm {VERSION}\n"
    assert run(str(python), "-c", "import velm; print(velm.deep_merge([]))") == "{}\n"

    pytest.importorskip("build")
    dist = tmp_path / "dist"
    run(sys.executable, "-m", "build", "--sdist", "-o", str(dist), str(ROOT))
    sdist = next(dist.glob(f"velm-{VERSION}.tar.gz"))
    venv2 = tmp_path / "venv2"
    run(sys.executable, "-m", "venv", str(venv2))
    run(str(venv_program(venv2, "python")), "-m", "pip", "install", "-q", str(sdist))
    assert run(str(venv_program(venv2, "velm")), "--version") == f"velm {VERSION}\n"


def test_version_is_the_one_in_the_metadata():
    import velm

    assert velm.__version__ == importlib.metadata.version("velm") == VERSION
    assert run("velm", "--version") == f"velm {velm.__version__}\n"
    assert "__version__" not in velm.__all__


def test_python_dash_m_names_the_program_velm():
    out = run(sys.executable, "-m", "velm", "--help")
    assert "\nUsage: velm [OPTIONS] [FILE]...\n" in out
    proc = subprocess.run([sys.executable, "-m", "velm", "--nope"], capture_output=True, text=True)
    assert proc.returncode == 2 and "Usage: velm [OPTIONS]" in proc.stderr and "__main__" not in proc.stderr


def test_suite_loads_without_what_only_unix_has(tmp_path):
    # As on Windows: the modules it lacks cannot be imported and os has no
    # user ids. Every test file must still be collected; the tests that need
    # these are marked and import them inside.
    code = (
        "import os, sys\n"
        "for name in ('resource', 'pty', 'fcntl', 'termios', 'grp', 'pwd'):\n"
        "    sys.modules[name] = None\n"
        "for name in ('geteuid', 'mkfifo'):\n"
        "    if hasattr(os, name):\n"
        "        delattr(os, name)\n"
        "import pytest\n"
        "sys.exit(pytest.main(['--collect-only', '-q', '-p', 'no:cacheprovider', sys.argv[1]]))\n"
    )
    # Only pytest itself: plugins that other packages install may not load there.
    env = dict(os.environ, PYTEST_DISABLE_PLUGIN_AUTOLOAD="1")
    proc = subprocess.run([sys.executable, "-c", code, str(ROOT / "tests" / "python")], capture_output=True,
                          text=True, cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " tests collected" in proc.stdout
