#include "kestrune_core/src/gpu/vulkan_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrune::gpu {

namespace {

template <class Fn>
Fn from_void(vk::VoidFunction f) {
    return reinterpret_cast<Fn>(f);
}

const char* result_name(vk::Result result) {
    switch (result) {
        case vk::kErrorOutOfHostMemory: return "out of host memory";
        case vk::kErrorOutOfDeviceMemory: return "out of device memory";
        case vk::kErrorInitializationFailed: return "initialization failed";
        case vk::kErrorDeviceLost: return "device lost";
        case vk::kErrorIncompatibleDriver: return "incompatible driver";
        case vk::kTimeout: return "timeout";
        default: return nullptr;
    }
}

// Resolves every device entry point; the name of the first one missing, or nullptr.
const char* resolve_device_functions(vk::GetDeviceProcAddrFn get, vk::Device device, VulkanDeviceFunctions& fn) {
    const char* missing = nullptr;
    auto load = [&](auto& slot, const char* name) {
        slot = from_void<std::remove_reference_t<decltype(slot)>>(get(device, name));
        if (!slot && !missing) missing = name;
    };
    load(fn.destroy_device, "vkDestroyDevice");
    load(fn.get_device_queue, "vkGetDeviceQueue");
    load(fn.create_buffer, "vkCreateBuffer");
    load(fn.destroy_buffer, "vkDestroyBuffer");
    load(fn.get_buffer_memory_requirements, "vkGetBufferMemoryRequirements");
    load(fn.allocate_memory, "vkAllocateMemory");
    load(fn.free_memory, "vkFreeMemory");
    load(fn.bind_buffer_memory, "vkBindBufferMemory");
    load(fn.map_memory, "vkMapMemory");
    load(fn.unmap_memory, "vkUnmapMemory");
    load(fn.create_shader_module, "vkCreateShaderModule");
    load(fn.destroy_shader_module, "vkDestroyShaderModule");
    load(fn.create_descriptor_set_layout, "vkCreateDescriptorSetLayout");
    load(fn.destroy_descriptor_set_layout, "vkDestroyDescriptorSetLayout");
    load(fn.create_pipeline_layout, "vkCreatePipelineLayout");
    load(fn.destroy_pipeline_layout, "vkDestroyPipelineLayout");
    load(fn.create_compute_pipelines, "vkCreateComputePipelines");
    load(fn.destroy_pipeline, "vkDestroyPipeline");
    load(fn.create_descriptor_pool, "vkCreateDescriptorPool");
    load(fn.destroy_descriptor_pool, "vkDestroyDescriptorPool");
    load(fn.reset_descriptor_pool, "vkResetDescriptorPool");
    load(fn.allocate_descriptor_sets, "vkAllocateDescriptorSets");
    load(fn.update_descriptor_sets, "vkUpdateDescriptorSets");
    load(fn.create_command_pool, "vkCreateCommandPool");
    load(fn.destroy_command_pool, "vkDestroyCommandPool");
    load(fn.allocate_command_buffers, "vkAllocateCommandBuffers");
    load(fn.reset_command_buffer, "vkResetCommandBuffer");
    load(fn.begin_command_buffer, "vkBeginCommandBuffer");
    load(fn.end_command_buffer, "vkEndCommandBuffer");
    load(fn.cmd_bind_pipeline, "vkCmdBindPipeline");
    load(fn.cmd_bind_descriptor_sets, "vkCmdBindDescriptorSets");
    load(fn.cmd_push_constants, "vkCmdPushConstants");
    load(fn.cmd_dispatch, "vkCmdDispatch");
    load(fn.cmd_pipeline_barrier, "vkCmdPipelineBarrier");
    load(fn.queue_submit, "vkQueueSubmit");
    load(fn.create_fence, "vkCreateFence");
    load(fn.destroy_fence, "vkDestroyFence");
    load(fn.wait_for_fences, "vkWaitForFences");
    load(fn.reset_fences, "vkResetFences");
    load(fn.device_wait_idle, "vkDeviceWaitIdle");
    return missing;
}

// The first queue family that offers compute, or -1.
int compute_queue_family(vk::GetPhysicalDeviceQueueFamilyPropertiesFn get, vk::PhysicalDevice adapter) {
    std::uint32_t count = 0;
    get(adapter, &count, nullptr);
    std::vector<vk::QueueFamilyProperties> families(count);
    get(adapter, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        if ((families[i].queue_flags & vk::kQueueCompute) && families[i].queue_count > 0) return static_cast<int>(i);
    }
    return -1;
}

std::string device_name_of(const vk::PhysicalDeviceProperties& props) {
    return std::string(props.device_name, strnlen(props.device_name, sizeof props.device_name));
}

}  // namespace

std::string vulkan_error(const char* what, vk::Result result) {
    const char* name = result_name(result);
    return std::string(what) + ": " + (name ? name : "VkResult " + std::to_string(result));
}

std::uint64_t AdapterLimits::max_binding_bytes() const {
    return std::min(max_storage_buffer_range, max_memory_allocation_size);
}

bool cpu_adapters_allowed(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

int adapter_rank(vk::PhysicalDeviceType type) {
    switch (type) {
        case vk::PhysicalDeviceType::DiscreteGpu: return 0;
        case vk::PhysicalDeviceType::IntegratedGpu: return 1;
        case vk::PhysicalDeviceType::VirtualGpu: return 2;
        case vk::PhysicalDeviceType::Other: return 3;
        case vk::PhysicalDeviceType::Cpu: return 4;
    }
    return 3;  // a type this code does not know counts as "other"
}

int choose_adapter(std::span<const vk::PhysicalDeviceType> types) {
    int best = -1;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (best < 0 || adapter_rank(types[i]) < adapter_rank(types[static_cast<std::size_t>(best)])) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

void VulkanContext::LibraryCloser::operator()(void* handle) const { dlclose(handle); }

VulkanContext::~VulkanContext() {
    if (device_) {
        fn_.device_wait_idle(device_);
        fn_.destroy_device(device_, nullptr);
    }
    if (instance_) destroy_instance_(instance_, nullptr);
}

int VulkanContext::host_memory_type(std::uint32_t allowed_types) const {
    const vk::Flags wanted = vk::kMemoryPropertyHostVisible | vk::kMemoryPropertyHostCoherent;
    for (std::uint32_t i = 0; i < memory_.memory_type_count && i < 32; ++i) {
        if ((allowed_types & (1u << i)) && (memory_.memory_types[i].property_flags & wanted) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Result<std::shared_ptr<const VulkanContext>, std::string> VulkanContext::open_default_adapter() {
    std::shared_ptr<VulkanContext> ctx(new VulkanContext());
    ctx->library_.reset(dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL));
    if (!ctx->library_) return err(std::string("the Vulkan loader libvulkan.so.1 cannot be opened"));
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    auto get_instance_proc =
        reinterpret_cast<vk::GetInstanceProcAddrFn>(dlsym(ctx->library_.get(), "vkGetInstanceProcAddr"));
    if (!get_instance_proc) return err(std::string("the Vulkan loader has no vkGetInstanceProcAddr"));

    auto create_instance = from_void<vk::CreateInstanceFn>(get_instance_proc(nullptr, "vkCreateInstance"));
    if (!create_instance) return err(std::string("the Vulkan loader has no vkCreateInstance"));
    vk::ApplicationInfo app;
    app.application_name = "kestrune";
    app.engine_name = "kestrune";
    app.api_version = vk::make_api_version(1, 1);
    vk::InstanceCreateInfo instance_info;
    instance_info.application_info = &app;
    if (auto r = create_instance(&instance_info, nullptr, &ctx->instance_); r != vk::kSuccess) {
        ctx->instance_ = nullptr;
        return err(vulkan_error("creating the instance", r));
    }
    auto instance_fn = [&](const char* name) { return get_instance_proc(ctx->instance_, name); };
    ctx->destroy_instance_ = from_void<vk::DestroyInstanceFn>(instance_fn("vkDestroyInstance"));
    auto enumerate = from_void<vk::EnumeratePhysicalDevicesFn>(instance_fn("vkEnumeratePhysicalDevices"));
    auto properties2 = from_void<vk::GetPhysicalDeviceProperties2Fn>(instance_fn("vkGetPhysicalDeviceProperties2"));
    auto queue_families = from_void<vk::GetPhysicalDeviceQueueFamilyPropertiesFn>(
        instance_fn("vkGetPhysicalDeviceQueueFamilyProperties"));
    auto memory_properties =
        from_void<vk::GetPhysicalDeviceMemoryPropertiesFn>(instance_fn("vkGetPhysicalDeviceMemoryProperties"));
    auto create_device = from_void<vk::CreateDeviceFn>(instance_fn("vkCreateDevice"));
    auto get_device_proc = from_void<vk::GetDeviceProcAddrFn>(instance_fn("vkGetDeviceProcAddr"));
    if (!ctx->destroy_instance_ || !enumerate || !properties2 || !queue_families || !memory_properties ||
        !create_device || !get_device_proc) {
        if (!ctx->destroy_instance_) ctx->instance_ = nullptr;
        return err(std::string("the Vulkan instance lacks an entry point of Vulkan 1.1"));
    }

    std::uint32_t count = 0;
    if (auto r = enumerate(ctx->instance_, &count, nullptr); r != vk::kSuccess) {
        return err(vulkan_error("listing adapters", r));
    }
    std::vector<vk::PhysicalDevice> adapters(count);
    if (count > 0) {
        if (auto r = enumerate(ctx->instance_, &count, adapters.data()); r < vk::kSuccess) {
            return err(vulkan_error("listing adapters", r));
        }
        adapters.resize(count);
    }
    // Candidates: adapters of Vulkan 1.1 or later with a compute queue, CPU-type ones only when
    // allowed (the first one passed over is named if nothing else is left).
    const bool allow_cpu = cpu_adapters_allowed(std::getenv(kAllowCpuAdapterVariable));
    std::vector<vk::PhysicalDevice> candidates;
    std::vector<vk::PhysicalDeviceType> types;
    std::vector<int> families;
    std::string passed_over;
    for (auto adapter : adapters) {
        vk::PhysicalDeviceProperties2 props;
        properties2(adapter, &props);
        const int family = compute_queue_family(queue_families, adapter);
        if (props.properties.api_version < vk::make_api_version(1, 1) || family < 0) continue;
        if (props.properties.device_type == vk::PhysicalDeviceType::Cpu && !allow_cpu) {
            if (passed_over.empty()) passed_over = device_name_of(props.properties);
            continue;
        }
        candidates.push_back(adapter);
        types.push_back(props.properties.device_type);
        families.push_back(family);
    }
    const int chosen = choose_adapter(types);
    if (chosen < 0 && !passed_over.empty()) {
        return err("the CPU-type Vulkan adapter " + passed_over + " is passed over unless " +
                   kAllowCpuAdapterVariable + "=1");
    }
    if (chosen < 0) return err(std::string("no Vulkan adapter with a compute queue"));
    const auto index = static_cast<std::size_t>(chosen);
    vk::PhysicalDevice adapter = candidates[index];
    ctx->queue_family_ = static_cast<std::uint32_t>(families[index]);

    vk::PhysicalDeviceMaintenance3Properties maintenance3;
    vk::PhysicalDeviceProperties2 props;
    props.next = &maintenance3;
    properties2(adapter, &props);
    const auto& limits = props.properties.limits;
    ctx->limits_.max_storage_buffer_range = limits.max_storage_buffer_range;
    ctx->limits_.max_memory_allocation_size = maintenance3.max_memory_allocation_size;
    ctx->limits_.max_push_constants_size = limits.max_push_constants_size;
    ctx->limits_.max_workgroup_invocations = limits.max_compute_work_group_invocations;
    for (int i = 0; i < 3; ++i) {
        ctx->limits_.max_workgroup_count[i] = limits.max_compute_work_group_count[i];
        ctx->limits_.max_workgroup_size[i] = limits.max_compute_work_group_size[i];
    }
    ctx->adapter_name_ = device_name_of(props.properties);
    ctx->adapter_type_ = props.properties.device_type;
    memory_properties(adapter, &ctx->memory_);

    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queue_info;
    queue_info.queue_family_index = ctx->queue_family_;
    queue_info.queue_count = 1;
    queue_info.queue_priorities = &priority;
    vk::DeviceCreateInfo device_info;
    device_info.queue_create_info_count = 1;
    device_info.queue_create_infos = &queue_info;
    vk::Device device = nullptr;
    if (auto r = create_device(adapter, &device_info, nullptr, &device); r != vk::kSuccess) {
        return err(vulkan_error("creating the device", r));
    }
    vk::DestroyDeviceFn destroy_device = from_void<vk::DestroyDeviceFn>(get_device_proc(device, "vkDestroyDevice"));
    if (const char* missing = resolve_device_functions(get_device_proc, device, ctx->fn_)) {
        if (destroy_device) destroy_device(device, nullptr);
        return err(std::string("the Vulkan device has no ") + missing);
    }
    ctx->device_ = device;
    ctx->fn_.get_device_queue(device, ctx->queue_family_, 0, &ctx->queue_);
    return std::shared_ptr<const VulkanContext>(std::move(ctx));
}

}  // namespace kestrune::gpu
