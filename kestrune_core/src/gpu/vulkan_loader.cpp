/*
 * Brings up a Vulkan compute device by loading the loader library at run time and resolving every
 * entry point by name, so nothing links against Vulkan directly. open_default_adapter runs the
 * set-up steps in a fixed order: open the loader, create the instance, resolve the instance
 * functions, pick an adapter, read its limits and create the logical device. Each step uses what
 * the earlier ones stored in the context and reports failure as a text value. The destructor tears
 * down only what got made, because device_ and instance_ stay null until their step succeeds.
 */
#include "kestrune_core/src/gpu/vulkan_loader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrune::gpu {

namespace {

// Turns the untyped pointer a proc-address query returns into the typed entry point; a null result
// stays null, which is how a missing entry point shows up.
template <class Fn>
Fn from_void(vk::VoidFunction f) {
    return reinterpret_cast<Fn>(f);
}

// Gives nullptr for any code not listed here, which makes vulkan_error fall back to printing the
// number.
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
    // Every member is still assigned after a miss, but only the first missing name is kept for the
    // message.
    const char* missing = nullptr;
#define KESTRUNE_VULKAN_RESOLVE(member, name, type)      \
    fn.member = from_void<vk::type>(get(device, name)); \
    if (!fn.member && !missing) missing = name;
    KESTRUNE_VULKAN_DEVICE_ENTRY_POINTS(KESTRUNE_VULKAN_RESOLVE)
#undef KESTRUNE_VULKAN_RESOLVE
    return missing;
}

// The first queue family that offers compute, or -1.
int compute_queue_family(vk::GetPhysicalDeviceQueueFamilyPropertiesFn get, vk::PhysicalDevice adapter) {
    // Uses the two-call pattern: the first call reports the count and the second fills the vector
    // of that size.
    std::uint32_t count = 0;
    get(adapter, &count, nullptr);
    std::vector<vk::QueueFamilyProperties> families(count);
    get(adapter, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        // A family that advertises compute but has no queues is skipped; the index returned is the
        // family's position in the driver's list.
        if ((families[i].queue_flags & vk::kQueueCompute) && families[i].queue_count > 0) return static_cast<int>(i);
    }
    return -1;
}

std::string device_name_of(const vk::PhysicalDeviceProperties& props) {
    // strnlen stops at the end of the fixed array, so a name that fills it with no terminator is
    // not read past.
    return std::string(props.device_name, strnlen(props.device_name, sizeof props.device_name));
}

}  // namespace

std::string vulkan_error(const char* what, vk::Result result) {
    const char* name = result_name(result);
    // For example ("creating the device", kErrorDeviceLost) gives "creating the device: device
    // lost"; an unlisted code gives "creating the device: VkResult " followed by its number.
    return std::string(what) + ": " + (name ? name : "VkResult " + std::to_string(result));
}

std::uint64_t AdapterLimits::max_binding_bytes() const {
    // For example a storage range of 134217728 bytes and an allocation limit of 1073741824 give
    // 134217728.
    return std::min(max_storage_buffer_range, max_memory_allocation_size);
}

// The match is exact: "true", "01", "1 " and the empty string all leave CPU adapters out.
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
        // The comparison is strict, so a later adapter of equal rank never replaces an earlier
        // one: {Integrated, Discrete, Discrete} gives index 1.
        if (best < 0 || adapter_rank(types[i]) < adapter_rank(types[static_cast<std::size_t>(best)])) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

VulkanContext::~VulkanContext() {
    if (device_) {
        // device_ is set only after every entry in fn_ has resolved, so these calls never go
        // through a null pointer. Waiting for idle first keeps the device from being destroyed
        // while work is still running.
        fn_.device_wait_idle(device_);
        fn_.destroy_device(device_, nullptr);
    }
    // library_ is declared first, so it is destroyed after this body has run and the loader stays
    // loaded until the instance is gone.
    if (instance_) destroy_instance_(instance_, nullptr);
}

int VulkanContext::host_memory_type(std::uint32_t allowed_types) const {
    const vk::Flags wanted = vk::kMemoryPropertyHostVisible | vk::kMemoryPropertyHostCoherent;
    // Bit i of allowed_types permits memory type i. The i < 32 bound keeps the shift defined. With
    // allowed_types 0b0110, if type 1 is only device-local and type 2 is host-visible and
    // coherent, the result is 2.
    for (std::uint32_t i = 0; i < memory_.memory_type_count && i < 32; ++i) {
        if ((allowed_types & (1u << i)) && (memory_.memory_types[i].property_flags & wanted) == wanted) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The instance-level entry points the set-up calls.
struct VulkanContext::InstanceFunctions {
    vk::EnumeratePhysicalDevicesFn enumerate = nullptr;
    vk::GetPhysicalDeviceProperties2Fn properties2 = nullptr;
    vk::GetPhysicalDeviceQueueFamilyPropertiesFn queue_families = nullptr;
    vk::GetPhysicalDeviceMemoryPropertiesFn memory_properties = nullptr;
    vk::CreateDeviceFn create_device = nullptr;
    // create_device uses this to look up the device-level entry points once the device exists.
    vk::GetDeviceProcAddrFn get_device_proc = nullptr;
};

Result<std::shared_ptr<const VulkanContext>, std::string> VulkanContext::open_default_adapter() {
    // The constructor is private, so the context is built here with new rather than make_shared.
    std::shared_ptr<VulkanContext> ctx(new VulkanContext());
    KESTRUNE_TRY(ctx->open_loader());
    KESTRUNE_TRY(ctx->create_instance());
    KESTRUNE_TRY_ASSIGN(const InstanceFunctions instance, ctx->instance_functions());
    KESTRUNE_TRY_ASSIGN(const vk::PhysicalDevice adapter, ctx->choose_default_adapter(instance));
    // read_adapter runs before create_device, so the limits and memory types are filled in before
    // the device is created.
    ctx->read_adapter(instance, adapter);
    KESTRUNE_TRY(ctx->create_device(instance, adapter));
    return std::shared_ptr<const VulkanContext>(std::move(ctx));
}

Status<std::string> VulkanContext::open_loader() {
    auto library = SharedLibrary::open("libvulkan.so.1");
    if (!library) return err(std::string("the Vulkan loader libvulkan.so.1 cannot be opened"));
    library_.emplace(std::move(library).value());
    get_instance_proc_ = library_->entry<vk::GetInstanceProcAddrFn>("vkGetInstanceProcAddr");
    if (!get_instance_proc_) return err(std::string("the Vulkan loader has no vkGetInstanceProcAddr"));
    return {};
}

Status<std::string> VulkanContext::create_instance() {
    // A null instance is what the global command vkCreateInstance has to be looked up with.
    auto create = from_void<vk::CreateInstanceFn>(get_instance_proc_(nullptr, "vkCreateInstance"));
    if (!create) return err(std::string("the Vulkan loader has no vkCreateInstance"));
    vk::ApplicationInfo app;
    app.application_name = "kestrune";
    app.engine_name = "kestrune";
    app.api_version = vk::make_api_version(1, 1);
    vk::InstanceCreateInfo instance_info;
    instance_info.application_info = &app;
    if (auto r = create(&instance_info, nullptr, &instance_); r != vk::kSuccess) {
        // Resetting the handle keeps the destructor from destroying whatever the failed call may
        // have written there.
        instance_ = nullptr;
        return err(vulkan_error("creating the instance", r));
    }
    return {};
}

Result<VulkanContext::InstanceFunctions, std::string> VulkanContext::instance_functions() {
    auto get = [&](const char* name) { return get_instance_proc_(instance_, name); };
    // This is stored in the member before any check, so the destructor can still destroy the
    // instance when other lookups fail.
    destroy_instance_ = from_void<vk::DestroyInstanceFn>(get("vkDestroyInstance"));
    InstanceFunctions fn;
    fn.enumerate = from_void<vk::EnumeratePhysicalDevicesFn>(get("vkEnumeratePhysicalDevices"));
    fn.properties2 = from_void<vk::GetPhysicalDeviceProperties2Fn>(get("vkGetPhysicalDeviceProperties2"));
    fn.queue_families =
        from_void<vk::GetPhysicalDeviceQueueFamilyPropertiesFn>(get("vkGetPhysicalDeviceQueueFamilyProperties"));
    fn.memory_properties =
        from_void<vk::GetPhysicalDeviceMemoryPropertiesFn>(get("vkGetPhysicalDeviceMemoryProperties"));
    fn.create_device = from_void<vk::CreateDeviceFn>(get("vkCreateDevice"));
    fn.get_device_proc = from_void<vk::GetDeviceProcAddrFn>(get("vkGetDeviceProcAddr"));
    if (!destroy_instance_ || !fn.enumerate || !fn.properties2 || !fn.queue_families || !fn.memory_properties ||
        !fn.create_device || !fn.get_device_proc) {
        if (!destroy_instance_) instance_ = nullptr;  // an instance that cannot be destroyed is left to the loader
        return err(std::string("the Vulkan instance lacks an entry point of Vulkan 1.1"));
    }
    return fn;
}

Result<vk::PhysicalDevice, std::string> VulkanContext::choose_default_adapter(const InstanceFunctions& fn) {
    std::uint32_t count = 0;
    // The first call only counts the adapters, so any result other than success ends the set-up.
    if (auto r = fn.enumerate(instance_, &count, nullptr); r != vk::kSuccess) {
        return err(vulkan_error("listing adapters", r));
    }
    std::vector<vk::PhysicalDevice> adapters(count);
    if (count > 0) {
        // Positive results are accepted here, and the resize below trims the list to the count the
        // driver actually wrote.
        if (auto r = fn.enumerate(instance_, &count, adapters.data()); r < vk::kSuccess) {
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
        fn.properties2(adapter, &props);
        const int family = compute_queue_family(fn.queue_families, adapter);
        // Adapters below Vulkan 1.1 or with no compute family are dropped without being named.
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
    // The CPU message takes precedence, so a user who has only a software adapter learns which
    // variable to set.
    if (chosen < 0 && !passed_over.empty()) {
        return err("the CPU-type Vulkan adapter " + passed_over + " is passed over unless " + kAllowCpuAdapterVariable +
                   "=1");
    }
    if (chosen < 0) return err(std::string("no Vulkan adapter with a compute queue"));
    const auto index = static_cast<std::size_t>(chosen);
    // families runs in step with candidates, so the same index gives the chosen adapter's compute
    // family.
    queue_family_ = static_cast<std::uint32_t>(families[index]);
    return candidates[index];
}

void VulkanContext::read_adapter(const InstanceFunctions& fn, vk::PhysicalDevice adapter) {
    vk::PhysicalDeviceMaintenance3Properties maintenance3;
    vk::PhysicalDeviceProperties2 props;
    // Chaining maintenance3 through next makes the same query also fill
    // max_memory_allocation_size.
    props.next = &maintenance3;
    fn.properties2(adapter, &props);
    const auto& limits = props.properties.limits;
    limits_.max_storage_buffer_range = limits.max_storage_buffer_range;
    limits_.max_memory_allocation_size = maintenance3.max_memory_allocation_size;
    limits_.max_push_constants_size = limits.max_push_constants_size;
    limits_.max_workgroup_invocations = limits.max_compute_work_group_invocations;
    // The three entries are the x, y and z dimensions.
    for (int i = 0; i < 3; ++i) {
        limits_.max_workgroup_count[i] = limits.max_compute_work_group_count[i];
        limits_.max_workgroup_size[i] = limits.max_compute_work_group_size[i];
    }
    adapter_name_ = device_name_of(props.properties);
    adapter_type_ = props.properties.device_type;
    fn.memory_properties(adapter, &memory_);
}

Status<std::string> VulkanContext::create_device(const InstanceFunctions& fn, vk::PhysicalDevice adapter) {
    const float priority = 1.0f;
    vk::DeviceQueueCreateInfo queue_info;
    queue_info.queue_family_index = queue_family_;
    queue_info.queue_count = 1;
    // priority is a local that the create info points at; it only has to live until create_device
    // returns.
    queue_info.queue_priorities = &priority;
    vk::DeviceCreateInfo device_info;
    device_info.queue_create_info_count = 1;
    device_info.queue_create_infos = &queue_info;
    vk::Device device = nullptr;
    if (auto r = fn.create_device(adapter, &device_info, nullptr, &device); r != vk::kSuccess) {
        return err(vulkan_error("creating the device", r));
    }
    // This is looked up on its own, before fn_ is filled, so a device whose other entry points are
    // missing can still be destroyed here.
    vk::DestroyDeviceFn destroy_device = from_void<vk::DestroyDeviceFn>(fn.get_device_proc(device, "vkDestroyDevice"));
    if (const char* missing = resolve_device_functions(fn.get_device_proc, device, fn_)) {
        if (destroy_device) destroy_device(device, nullptr);
        return err(std::string("the Vulkan device has no ") + missing);
    }
    // This is set only after every entry point has resolved, which is what lets the destructor
    // rely on fn_.
    device_ = device;
    // This takes the single queue, index 0, that was requested from queue_family_.
    fn_.get_device_queue(device, queue_family_, 0, &queue_);
    return {};
}

}  // namespace kestrune::gpu
