"""The modules' shared objects as the release check reads them: what they
export and what they ask of the system that loads them."""

import importlib.util
import zipfile
from pathlib import Path

import kiv_rs
import pytest
from kiv_rank import _native

CHECK_WHEEL = Path(__file__).parents[1] / "scripts" / "release" / "check_wheel.py"
spec = importlib.util.spec_from_file_location("check_wheel", CHECK_WHEEL)
check_wheel = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_wheel)


def module_problems(glibc, path=kiv_rs.__file__):
    with open(path, "rb") as module:
        return check_wheel.problems(module, glibc, check_wheel.entry_point(path))


@pytest.mark.not_under_sanitizer("the sanitizer runtimes are libraries of their own")
@pytest.mark.parametrize("path", [kiv_rs.__file__, _native.__file__])
def test_module_exports_its_entry_point_alone_and_needs_only_system_libraries(path):
    assert module_problems((99, 0), path) == []


@pytest.mark.parametrize("path", [kiv_rs.__file__, _native.__file__])
def test_symbol_versions_above_the_limit_are_named_with_their_symbols(path):
    # The pool counts CPUs through glibc 2.6's __sched_cpucount in every build.
    problems = module_problems((2, 5), path)
    cpu_count = [p for p in problems if p.startswith("asks for GLIBC_2.6 (above 2.5): ")]
    assert cpu_count and "__sched_cpucount" in cpu_count[0].split(": ")[1].split(", "), problems
    assert not any(p.startswith("asks for GLIBC_2.2.5") for p in problems), problems


@pytest.mark.parametrize(
    "wheel, glibc",
    [
        ("kiv_rs-0.1.0-cp312-cp312-manylinux2014_x86_64.manylinux_2_17_x86_64.whl", (2, 17)),
        ("kiv_rs-0.1.0-cp313-cp313-manylinux_2_28_x86_64.manylinux_2_34_x86_64.whl", (2, 28)),
        ("kiv_rs-0.1.0-cp312-cp312-manylinux2010_x86_64.whl", (2, 12)),
    ],
)
def test_a_wheel_must_load_on_the_oldest_glibc_its_tags_name(wheel, glibc):
    assert check_wheel.tag_glibc(Path(wheel)) == glibc


def test_a_wheel_without_a_manylinux_tag_is_refused():
    with pytest.raises(ValueError, match="no manylinux tag"):
        check_wheel.tag_glibc(Path("kiv_rs-0.1.0-cp312-cp312-linux_x86_64.whl"))


@pytest.mark.parametrize(
    "wheel, machine",
    [
        ("kiv_rs-0.1.0-cp312-abi3-manylinux2014_x86_64.manylinux_2_17_x86_64.whl", "EM_X86_64"),
        ("kiv_rs-0.1.0-cp312-abi3-manylinux2014_aarch64.manylinux_2_17_aarch64.whl", "EM_AARCH64"),
        ("kiv_rs-0.1.0-cp312-cp312-manylinux_2_28_aarch64.whl", "EM_AARCH64"),
    ],
)
def test_a_wheel_names_the_processor_its_module_must_be_for(wheel, machine):
    assert check_wheel.tag_machine(Path(wheel)) == machine


@pytest.mark.parametrize("wheel", [
    "kiv_rs-0.1.0-cp312-abi3-manylinux_2_17_riscv64.whl",
    "kiv_rs-0.1.0-cp312-abi3-manylinux_2_17_x86_64.manylinux_2_17_aarch64.whl",
])
def test_a_wheel_for_no_single_known_processor_is_refused(wheel):
    with pytest.raises(ValueError, match="no single known processor"):
        check_wheel.tag_machine(Path(wheel))


BOTH = {"kiv_rs.so": kiv_rs.__file__, "kiv_rank/_native.so": _native.__file__}


@pytest.mark.parametrize("wheel, modules, problem", [
    ("cp312-cp312-manylinux_2_5_x86_64", BOTH,
     "kiv_rs.so asks for GLIBC_2.6 (above 2.5): __sched_cpucount"),
    ("cp312-cp312-manylinux_2_5_x86_64", BOTH,
     "kiv_rank/_native.so asks for GLIBC_2.6 (above 2.5): __sched_cpucount"),
    ("cp312-cp312-manylinux_2_5_x86_64", {"kiv_rs.so": kiv_rs.__file__},
     "holds the modules kiv_rs, not kiv_rs, kiv_rank/_native"),
    ("cp312-cp312-manylinux_2_5_x86_64",
     {"kiv_rs.so": _native.__file__, "kiv_rank/_native.so": _native.__file__},
     "kiv_rs.so does not export PyInit_kiv_rs"),
    ("cp312-cp312-manylinux_2_5_x86_64", {}, "holds the modules none"),
    # The development modules are x86-64 code, whatever the wheel says.
    ("cp312-abi3-manylinux_2_17_aarch64", {"kiv_rs.abi3.so": kiv_rs.__file__},
     "kiv_rs.abi3.so is code for EM_X86_64, not EM_AARCH64"),
    ("cp312-abi3-manylinux_2_17_aarch64", {"kiv_rank/_native.abi3.so": _native.__file__},
     "kiv_rank/_native.abi3.so is code for EM_X86_64, not EM_AARCH64"),
    # A name only the interpreter that built it loads.
    ("cp312-abi3-manylinux_2_17_x86_64",
     {"kiv_rank/_native.cpython-312-x86_64-linux-gnu.so": _native.__file__},
     "kiv_rank/_native.cpython-312-x86_64-linux-gnu.so is not named for the stable ABI"),
])
def test_a_wheel_is_checked_against_its_own_tag(tmp_path, wheel, modules, problem):
    wheel = tmp_path / f"kiv_rs-0.1.0-{wheel}.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("kiv_rs-0.1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n")
        for name, path in modules.items():
            archive.write(path, name)
    assert any(p.startswith(f"{wheel.name}: {problem}") for p in check_wheel.check(wheel))
