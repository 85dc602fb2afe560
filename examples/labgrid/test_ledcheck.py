"""ledcheck on the board of each labgrid target, with labgrid's pytest plugin.

    pytest --lg-env env.yaml test_ledcheck.py          # one target after the other
    pytest -n 4 --lg-env env.yaml test_ledcheck.py     # four at once, with pytest-xdist

Every target of the environment file is a case of its own.
LEDCHECK names the program (default: ledcheck on PATH), LEDCHECK_ARGS adds
options (for instance "--periods 1,2"); the JUnit report goes to the test's
own folder and is judged here.
"""
import os
import shlex
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import yaml
from labgrid.resource import NetworkSerialPort


def pytest_generate_tests(metafunc):
    """A case for each target of the environment file, by its name."""
    if "target_name" in metafunc.fixturenames:
        path = metafunc.config.getoption("lg_env")
        with open(path, encoding="utf-8") as env_file:
            names = sorted(yaml.safe_load(env_file)["targets"])
        metafunc.parametrize("target_name", names)


def link_of(port):
    """The ledlink path of a NetworkSerialPort: rfc2217://HOST:PORT or tcp:HOST:PORT."""
    host = f"[{port.host}]" if ":" in port.host else port.host
    scheme = "rfc2217://" if port.protocol == "rfc2217" else "tcp:"
    return f"{scheme}{host}:{port.port}"


def test_board_passes_ledcheck(env, target_name, tmp_path):
    target = env.get_target(target_name)
    link = link_of(target.get_resource(NetworkSerialPort))
    ledcheck = os.environ.get("LEDCHECK") or shutil.which("ledcheck") or "ledcheck"
    junit = tmp_path / "ledcheck.xml"
    name = f"ledcheck-{target.name}"
    command = [ledcheck, "--name", name, "--junit", str(junit)]
    command += shlex.split(os.environ.get("LEDCHECK_ARGS", "")) + [link, link]
    run = subprocess.run(command, capture_output=True, text=True, timeout=180, check=False)
    print(run.stdout)
    print(run.stderr)

    suite = ElementTree.parse(junit).getroot().find("testsuite")
    assert suite.get("name") == name
    assert suite.get("errors") == "0", "the link failed: " + run.stderr
    assert suite.get("failures") == "0", run.stdout
    assert all(case.get("classname") == name for case in suite.iter("testcase"))
    assert run.returncode == 0, run.stdout + run.stderr
