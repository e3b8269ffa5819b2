/*
 * Shared helpers that every kernel client relies on. They name runtime failures, turn launch
 * arguments into a task, check a task's counts and tensor lengths, and prove a new client with one
 * trial launch. launch_kernel builds a KernelTask from the tensor aliases and the compile-time
 * values, then passes it to the client's execute together with the real tensor arguments and
 * scalars. Clients call checked_lengths before compiling or dispatching, and the lengths it
 * returns bound every kernel access. trial_launch calls create, empty, launch_kernel and read on
 * one client, in that order.
 */
#include "kestrune_core/src/kernels/runtime.h"

#include <algorithm>
#include <charconv>

#include "common/checked.h"

namespace kestrune::kernels {

namespace {

// Every count handed to a kernel stays below 2^31, so index arithmetic in 32 bits cannot wrap
// into range.
Status<std::string> check_count(Kernel kernel, std::uint64_t value) {
    if (!kernel_count(value)) return err(count_out_of_range(declaration(kernel).name, value));
    return {};
}

}  // namespace

// Any runtime other than Cuda is named "wgpu".
std::string_view runtime_name(KernelRuntime runtime) { return runtime == KernelRuntime::Cuda ? "cuda" : "wgpu"; }

std::string runtime_error(KernelRuntime runtime, std::string_view what) {
    return std::string(runtime_name(runtime)) + ": " + std::string(what);
}

// The entry name is not part of the identity; in launch_kernel the entry follows from the kernel,
// which the identity does hold.
KernelIdentity KernelTask::identity() const {
    return KernelIdentity{kernel, runtime, workgroup_size, tensors, values};
}

// An empty shape declares 1 element, and a zero dimension makes the product 0 unless an earlier
// overflow has already returned.
std::uint64_t TensorArg::declared_elements() const {
    std::uint64_t n = 1;
    for (auto d : shape) {
        // Saturates before the multiply can wrap: for shape {2^40, 2^30}, n = 2^40 exceeds
        // UINT64_MAX / 2^30, so the result is UINT64_MAX.
        if (d != 0 && n > UINT64_MAX / d) return UINT64_MAX;
        n *= d;
    }
    return n;
}

TensorArg contiguous(const KernelBuffer& buffer, std::vector<std::uint64_t> shape) {
    TensorArg arg;
    arg.buffer = &buffer;
    arg.strides.assign(shape.size(), 1);
    // Walks back from the last dimension, and each stride is the next stride times the next size:
    // shape {2, 3, 4} gives strides {12, 4, 1}. With one dimension the loop body never runs.
    for (std::size_t i = shape.size(); i-- > 1;) arg.strides[i - 1] = arg.strides[i] * shape[i];
    arg.shape = std::move(shape);
    return arg;
}

Status<std::string> launch_kernel(KernelClient& client, Kernel kernel, Dim3 count, Dim3 workgroup_size,
                                  std::span<const TensorArg> tensors, std::span<const std::uint32_t> scalars,
                                  std::span<const std::uint32_t> values) {
    KernelTask task;
    task.kernel = kernel;
    task.runtime = client.runtime();
    task.workgroup_size = workgroup_size;
    task.entry = entry_name(kernel);
    // Only each tensor's alias enters the task; buffers, shapes and strides reach execute
    // separately.
    for (const auto& t : tensors) {
        task.tensors.push_back(TensorCompileArg{t.alias});
    }
    task.values.assign(values.begin(), values.end());
    return client.execute(task, count, tensors, scalars);
}

Result<std::vector<std::uint32_t>, std::string> checked_lengths(const KernelTask& task,
                                                                std::span<const TensorArg> tensors,
                                                                std::span<const std::uint32_t> scalars) {
    const auto& d = declaration(task.kernel);
    const std::string name(d.name);
    // Both counts must equal the inputs plus one output, so the task and the arguments describe
    // the same parameters.
    if (tensors.size() != d.inputs + 1 || task.tensors.size() != tensors.size()) {
        return err(name + ": expected " + std::to_string(d.inputs + 1) + " tensor arguments");
    }
    if (scalars.size() != d.scalars) return err(name + ": expected " + std::to_string(d.scalars) + " scalars");
    if (task.values.size() != d.compile_time_values) {
        return err(name + ": expected " + std::to_string(d.compile_time_values) + " compile-time values");
    }
    // Compile-time values and scalars get the same below-2^31 check as the tensor lengths.
    for (auto v : task.values) KESTRUNE_TRY(check_count(task.kernel, v));
    for (auto v : scalars) KESTRUNE_TRY(check_count(task.kernel, v));
    std::vector<std::uint32_t> lengths;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // An alias is accepted only on the output and only to an input position. Inputs come
        // first, so lengths[p] is already filled. With 2 inputs and the output aliasing input 1,
        // the lengths are {a, b, b}.
        const bool is_output = i + 1 == tensors.size();
        if (tensors[i].alias) {
            const std::uint32_t p = *tensors[i].alias;
            if (!is_output || p >= d.inputs) return err("No input found at position " + std::to_string(p));
            lengths.push_back(lengths[p]);
            continue;
        }
        if (!tensors[i].buffer) return err(name + ": tensor argument " + std::to_string(i) + " has no buffer");
        // bytes() / 4 is the buffer's float count. A shape {10} over a 32-byte buffer gives length
        // 8, and a larger buffer gives the shape's 10.
        const std::uint64_t len = std::min(tensors[i].declared_elements(), tensors[i].buffer->bytes() / 4);
        // Checked before the cast, so narrowing to 32 bits cannot drop high bits.
        KESTRUNE_TRY(check_count(task.kernel, len));
        lengths.push_back(static_cast<std::uint32_t>(len));
    }
    return lengths;
}

Status<std::string> trial_launch(KernelClient& client) {
    const KernelRuntime runtime = client.runtime();
    auto gate = client.create(std::vector<float>{1.0f});
    auto up = client.create(std::vector<float>{2.0f});
    auto out = client.empty(4);
    for (const auto* buffer : {&gate, &up, &out}) {
        if (!*buffer) {
            return err(runtime_error(runtime, "the trial launch could not allocate its buffers: " + buffer->error()));
        }
    }
    const TensorArg args[] = {contiguous(**gate, {1}), contiguous(**up, {1}), contiguous(**out, {1})};
    const std::uint32_t n[] = {1};
    // One workgroup of 256 invocations over a single element; every invocation past length 1 reads
    // 0 and writes nothing.
    KESTRUNE_TRY(launch_kernel(client, Kernel::SiluMul, {1, 1, 1}, {256, 1, 1}, args, n, {}));
    KESTRUNE_TRY_ASSIGN(const std::vector<float> got, client.read(**out));
    // silu(1) * 2 = 2 / (1 + e^-1) ≈ 1.46212. Writing the range test under a negation also rejects
    // NaN, for which both comparisons are false.
    if (got.size() != 1 || !(got[0] > 1.4621f && got[0] < 1.4622f)) {
        if (got.empty()) return err(runtime_error(runtime, "the trial launch gave a wrong result: no value"));
        char value[32];
        // to_chars prints the shortest form that reads back as the same float, which fits in 32
        // characters.
        const auto written = std::to_chars(value, value + sizeof value, got[0]);
        return err(runtime_error(runtime, "the trial launch gave a wrong result: " + std::string(value, written.ptr)));
    }
    return {};
}

}  // namespace kestrune::kernels
