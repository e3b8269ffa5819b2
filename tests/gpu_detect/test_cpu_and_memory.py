"""CPU count and memory on this machine: the count follows the affinity mask (taskset, and a
change of affinity between calls), memory agrees with /proc/meminfo."""
import json
import os
import shutil

import pytest

import _kestrune_gpu


def meminfo_mb():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            label, value = line.split()[:2]
            values[label] = int(value) >> 10
    return values["MemTotal:"], values["MemAvailable:"]


def test_memory_agrees_with_proc_meminfo():
    total_before, free_before = meminfo_mb()
    report = json.loads(_kestrune_gpu.detect_gpus())
    total_after, free_after = meminfo_mb()
    assert total_before == report["ram_total_mb"] == total_after
    # Other processes allocate meanwhile: the value lies between the two readings, give or take.
    slack = 256
    assert min(free_before, free_after) - slack <= report["ram_free_mb"] <= max(free_before, free_after) + slack


def test_cpu_count_is_at_most_the_affinity_mask():
    cores = json.loads(_kestrune_gpu.detect_gpus())["cpu_cores"]
    assert 1 <= cores <= len(os.sched_getaffinity(0))


@pytest.mark.skipif(shutil.which("taskset") is None, reason="taskset is not installed")
def test_cpu_count_follows_taskset(detect):
    # A cgroup quota may cap the count below the mask, never below the smaller of the two: with
    # k CPUs in the mask and k at most the unpinned count, the count is exactly k.
    unpinned = detect()["cpu_cores"]
    allowed = sorted(os.sched_getaffinity(0))
    for k in sorted({1, 2, 3, unpinned}):
        if k > unpinned or k > len(allowed):
            continue
        cpus = ",".join(str(c) for c in allowed[:k])
        assert detect(prefix=["taskset", "-c", cpus])["cpu_cores"] == k, cpus


def test_cpu_count_follows_a_change_of_affinity_between_calls(run_detect):
    out = run_detect(code="""
        import json, os, _kestrune_gpu
        first = json.loads(_kestrune_gpu.detect_gpus())["cpu_cores"]
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        second = json.loads(_kestrune_gpu.detect_gpus())["cpu_cores"]
        print(first, second)
    """)
    first, second = map(int, out.split())
    assert first >= 1
    assert second == 1
