#version 450
// Maps the C subset of the portable kernels onto GLSL compute shaders for Vulkan.
// Binding 0 is an array of storage buffers, one per tensor parameter (inputs, then the output).
// Push constants carry each tensor's length in elements (the smaller of its declared and its real
// length) and then the runtime scalars. Specialization constants 0 to 2 are the workgroup size;
// a kernel's compile-time values follow from 3. Accesses at or past a tensor's length read 0 and
// write nothing; the clamped index keeps even the untaken side of a select inside the buffer.

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;

#define KR_PARAMS(tensors, scalars) \
    layout(std430, set = 0, binding = 0) buffer KrTensor { float v[]; } kr_tensor[tensors]; \
    layout(push_constant) uniform KrPush { uint len[tensors]; uint scalar[scalars + 1]; } kr_push;

#define KR_CONST_UINT(id, name) layout(constant_id = id) const uint name = 1u;
#define KR_CONST_FLOAT(id, name) layout(constant_id = id) const float name = 1.0f;
#define KR_SCALAR(s) kr_push.scalar[s]
#define KR_SHARED shared
#define KR_PRECISE precise
#define KR_ENTRY(name) void main()

#define KR_LOAD(t, i) \
    ((i) < kr_push.len[t] ? kr_tensor[t].v[min((i), max(kr_push.len[t], 1u) - 1u)] : 0.0f)
#define KR_STORE(t, i, value) \
    if ((i) < kr_push.len[t]) kr_tensor[t].v[i] = (value)

#define KR_THREAD_X gl_LocalInvocationID.x
#define KR_THREAD_Y gl_LocalInvocationID.y
#define KR_GROUP_X gl_WorkGroupID.x
#define KR_GROUP_Y gl_WorkGroupID.y
#define KR_GROUP_SIZE_X gl_WorkGroupSize.x
#define KR_GROUP_SIZE_Y gl_WorkGroupSize.y
// One-dimensional launches may be folded into (x, y) by the runtime; this is the workgroup's
// index in the unfolded launch.
#define KR_LINEAR_GROUP (gl_WorkGroupID.x + gl_NumWorkGroups.x * (gl_WorkGroupID.y + gl_NumWorkGroups.y * gl_WorkGroupID.z))

#define KR_EXP(x) exp(x)
#define KR_SQRT(x) sqrt(x)
#define KR_BARRIER() barrier()
