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


@pytest.mark.parametrize("modules, problem", [
    ({"kiv_rs.so": kiv_rs.__file__, "kiv_rank/_native.so": _native.__file__},
     "kiv_rs.so asks for GLIBC_2.6 (above 2.5): __sched_cpucount"),
    ({"kiv_rs.so": kiv_rs.__file__, "kiv_rank/_native.so": _native.__file__},
     "kiv_rank/_native.so asks for GLIBC_2.6 (above 2.5): __sched_cpucount"),
    ({"kiv_rs.so": kiv_rs.__file__}, "holds the modules kiv_rs, not kiv_rs, kiv_rank/_native"),
    ({"kiv_rs.so": _native.__file__, "kiv_rank/_native.so": _native.__file__},
     "kiv_rs.so does not export PyInit_kiv_rs"),
    ({}, "holds the modules none"),
])
def test_a_wheel_is_checked_against_its_own_tag(tmp_path, modules, problem):
    wheel = tmp_path / "kiv_rs-0.1.0-cp312-cp312-manylinux_2_5_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        archive.writestr("kiv_rs-0.1.0.dist-info/WHEEL", "Wheel-Version: 1.0\n")
        for name, path in modules.items():
            archive.write(path, name)
    assert any(p.startswith(f"{wheel.name}: {problem}") for p in check_wheel.check(wheel))
