"""detect_gpus against the fake NVML library: GPU counts and strategies, every device field, and
NVML failing at initialisation, at counting and per device."""
import json

import pytest

DRIVER = "550.54.14"  # the fake's default driver version


def gpu_config(i):
    return (f"gpu=name:NVIDIA Test {i},total:{(i + 1) * 8 << 30},free:{(i + 1) * 2 << 30},major:8,minor:{i},"
            f"pci:00000000:{i + 1:02x}:00.0")


def expected_device(i):
    return {
        "name": f"NVIDIA Test {i}",
        "vendor": "Nvidia",
        "vram_total_mb": (i + 1) * 8192,
        "vram_free_mb": (i + 1) * 2048,
        "compute_capability": f"8.{i}",
        "driver_version": DRIVER,
        "pci_bus_id": f"00000000:{i + 1:02x}:00.0",
    }


@pytest.mark.parametrize("count,strategy", [(1, "SingleGpu"), (2, "TensorParallel"), (4, "TensorParallel"),
                                            (5, "PhaseSplit")])
def test_gpu_count_sets_the_strategy(fake_nvml, run_detect, count, strategy):
    text = run_detect(fake_nvml(), ";".join(gpu_config(i) for i in range(count)))
    report = json.loads(text)
    assert report["gpus"] == [expected_device(i) for i in range(count)]
    assert report["total_vram_mb"] == sum(8192 * (i + 1) for i in range(count))
    assert report["total_free_vram_mb"] == sum(2048 * (i + 1) for i in range(count))
    assert report["recommended_strategy"] == strategy
    assert report["cpu_cores"] >= 1 and report["ram_total_mb"] > 0
    # Compact JSON with the members in their declared order.
    assert text == json.dumps(report, separators=(",", ":"), ensure_ascii=False)
    assert text.startswith('{"gpus":[{"name":"NVIDIA Test 0","vendor":"Nvidia","vram_total_mb":8192,'
                           '"vram_free_mb":2048,"compute_capability":"8.0","driver_version":"550.54.14",'
                           '"pci_bus_id":"00000000:01:00.0"}')


@pytest.mark.parametrize("config", ["init=999", "init=9", "count=999", "count=1"])
def test_nvml_failing_at_start_reports_no_gpu(fake_nvml, detect, config):
    report = detect(fake_nvml(), config + ";" + gpu_config(0))
    assert report["gpus"] == []
    assert (report["total_vram_mb"], report["total_free_vram_mb"]) == (0, 0)
    assert report["recommended_strategy"] == "CpuOnly"


def test_shutdown_only_after_a_successful_start(fake_nvml, detect, tmp_path):
    log = tmp_path / "calls.log"
    detect(fake_nvml(), f"log={log};init=999;{gpu_config(0)}")
    assert log.read_text().split() == ["nvmlInit_v2"]
    log.unlink()
    detect(fake_nvml(), f"log={log};count=999;{gpu_config(0)}")
    assert log.read_text().split() == ["nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlShutdown"]
    log.unlink()
    detect(fake_nvml(), f"log={log};{gpu_config(0)}")
    assert log.read_text().split()[-1] == "nvmlShutdown"


def test_per_device_failures(fake_nvml, detect):
    config = ";".join([
        "gpu=name:Unnamed,fail:name,total:1073741824,free:536870912,major:7,minor:5,pci:p0",
        "gpu=name:No Handle,fail:handle,total:1073741824",
        "gpu=name:No Memory,fail:mem,total:1073741824,free:1073741824,major:8,minor:6,pci:p2",
        "gpu=name:No Capability,fail:cc,pci:p3",
        "gpu=name:No Pci,fail:pci,major:9,minor:0",
    ])
    report = detect(fake_nvml(), config)
    devices = [(d["name"], d["vram_total_mb"], d["vram_free_mb"], d["compute_capability"], d["pci_bus_id"])
               for d in report["gpus"]]
    assert devices == [
        ("NVIDIA GPU 0", 1024, 512, "7.5", "p0"),
        ("No Memory", 0, 0, "8.6", "p2"),
        ("No Capability", 0, 0, None, "p3"),
        ("No Pci", 0, 0, "9.0", None),
    ]
    # The device without a handle is left out and not counted; the others all count.
    assert report["recommended_strategy"] == "TensorParallel"
    assert report["total_vram_mb"] == 1024


def test_single_gpu_whose_name_fails(fake_nvml, detect):
    report = detect(fake_nvml(), "gpu=fail:name")
    assert report["gpus"][0]["name"] == "NVIDIA GPU 0"
    assert report["recommended_strategy"] == "SingleGpu"


def test_five_configured_one_without_handle_is_tensor_parallel(fake_nvml, detect):
    configs = [gpu_config(i) for i in range(5)]
    configs[2] += ",fail:handle"
    report = detect(fake_nvml(), ";".join(configs))
    assert [d["name"] for d in report["gpus"]] == ["NVIDIA Test 0", "NVIDIA Test 1", "NVIDIA Test 3",
                                                    "NVIDIA Test 4"]
    assert report["recommended_strategy"] == "TensorParallel"


def test_memory_in_mib_rounded_down(fake_nvml, detect):
    report = detect(fake_nvml(), "gpu=name:Big,total:25769803776,free:1048575,major:8,minor:9")
    device = report["gpus"][0]
    assert (device["vram_total_mb"], device["vram_free_mb"], device["compute_capability"]) == (24576, 0, "8.9")


@pytest.mark.parametrize("driver_config,expected", [
    ("driver=535.104.05", "535.104.05"),
    ("driver_fail=999", None),
    ("driver=%ff%fe", None),
    ("driver=" + "7" * 90, "7" * 80),  # fills the 80-byte buffer without a terminator
])
def test_driver_version_on_every_device(fake_nvml, detect, driver_config, expected):
    report = detect(fake_nvml(), f"{driver_config};gpu=name:A;gpu=name:B")
    assert [d["driver_version"] for d in report["gpus"]] == [expected, expected]


def test_texts_are_read_within_their_buffers(fake_nvml, detect):
    # The fake fills the whole buffer when a text is too long, leaving no terminator.
    report = detect(fake_nvml(), f"gpu=name:{'N' * 200},pci:{'P' * 50}")
    device = report["gpus"][0]
    assert device["name"] == "N" * 96
    assert device["pci_bus_id"] == "P" * 32


def test_texts_that_are_not_utf8_fall_back(fake_nvml, detect):
    report = detect(fake_nvml(), "gpu=name:%c3%28,pci:%ff")
    device = report["gpus"][0]
    assert device["name"] == "NVIDIA GPU 0"
    assert device["pci_bus_id"] is None


def test_non_ascii_and_special_characters_in_names(fake_nvml, run_detect):
    text = run_detect(fake_nvml(), "gpu=name:Grafikkarte %c3%bc %22quoted%22 back%5cslash")
    assert '"name":"Grafikkarte ü \\"quoted\\" back\\\\slash"' in text  # UTF-8 as is, JSON escapes
    assert json.loads(text)["gpus"][0]["name"] == 'Grafikkarte ü "quoted" back\\slash'


@pytest.mark.parametrize("missing", ["nvmlInit_v2", "nvmlDeviceGetCount_v2", "nvmlDeviceGetHandleByIndex_v2"])
def test_a_missing_start_or_handle_entry_point_means_no_gpu(fake_nvml, detect, missing):
    report = detect(fake_nvml(omit=[missing]), f"{gpu_config(0)};{gpu_config(1)}")
    assert report["gpus"] == []
    assert report["recommended_strategy"] == "CpuOnly"


@pytest.mark.parametrize("missing,fallback", [
    ("nvmlDeviceGetName", lambda i: {"name": f"NVIDIA GPU {i}"}),
    ("nvmlDeviceGetMemoryInfo_v2", lambda i: {"vram_total_mb": 0, "vram_free_mb": 0}),
    ("nvmlDeviceGetCudaComputeCapability", lambda i: {"compute_capability": None}),
    ("nvmlSystemGetDriverVersion", lambda i: {"driver_version": None}),
    ("nvmlDeviceGetPciInfo_v3", lambda i: {"pci_bus_id": None}),
    ("nvmlShutdown", lambda i: {}),  # the shutdown is skipped
])
def test_a_missing_entry_point_fails_only_its_own_call(fake_nvml, detect, missing, fallback):
    report = detect(fake_nvml(omit=[missing]), f"{gpu_config(0)};{gpu_config(1)}")
    assert report["gpus"] == [{**expected_device(i), **fallback(i)} for i in range(2)]
    assert report["recommended_strategy"] == "TensorParallel"
