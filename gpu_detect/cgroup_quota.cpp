/*
 * Finds the CPU quota in four steps, each working on text: which cgroup the process is in, where
 * that hierarchy is mounted, which directory below the mount holds it, and what its quota files
 * say. read_cgroup_cpu_quota reads each file under a root prefix and runs the steps in that order.
 * It returns none at the first file or step that fails.
 */
#include "gpu_detect/cgroup_quota.h"

#include <vector>

#include "gpu_detect/text_fields.h"

namespace kestrune::gpu {

namespace {

// Matches whole items only: "cpu,cpuacct" lists "cpu", but "cpuset" does not.
bool lists(std::string_view comma_separated, std::string_view item) {
    for (std::string_view piece : split(comma_separated, ',')) {
        if (piece == item) return true;
    }
    return false;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string decode_mountinfo_escapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The backslash and all three octal digits must lie inside the field; "\040" gives 32, a
        // space.
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 511 ("\777"). A value above one byte is not treated as an
            // escape, and its backslash is copied as is.
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Keeps a lone "/", so a root path stays "/" instead of becoming empty.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool has_dot_components(std::string_view path) {
    for (std::string_view part : split(path, '/')) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

// Exactly one word, so "100000\n" passes, while "100000 5" or an empty file gives none.
std::optional<std::uint64_t> single_number(std::string_view text) {
    const auto words = split_whitespace(text);
    if (words.size() != 1) return std::nullopt;
    return parse_unsigned_decimal(words[0]);
}

std::optional<std::uint64_t> cpus_from(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    // Rounds up: quota 150000 and period 100000 give 1 + 1 = 2 CPUs. A zero quota or period gives
    // none instead of 0 or a division by zero.
    return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

}  // namespace

std::optional<CgroupMembership> find_cpu_cgroup(std::string_view proc_self_cgroup) {
    std::optional<CgroupMembership> unified;
    for (std::string_view line : split(proc_self_cgroup, '\n')) {
        // hierarchy-id:controller-list:path (the path itself may hold ':')
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path.front() != '/') continue;
        // Returns at the first version-1 line listing cpu; only the first "0::" line is kept, and
        // only as the answer when no such line appears.
        if (lists(controllers, "cpu")) return CgroupMembership{CgroupVersion::V1, std::string(path)};
        if (id == "0" && controllers.empty() && !unified) unified = CgroupMembership{CgroupVersion::V2, std::string(path)};
    }
    return unified;
}

std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, CgroupVersion version) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
        const auto fields = split_whitespace(line);
        // The first six fields are fixed, so the search for "-" starts after them and skips any
        // optional fields.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size()) continue;  // no separator, or no fs type after it
        const std::string_view fs_type = fields[separator + 1];
        // For version 1, the super options are the third field after the separator (fs type,
        // source, options).
        const bool matches = version == CgroupVersion::V2
                                 ? fs_type == "cgroup2"
                                 : fs_type == "cgroup" && separator + 3 < fields.size() &&
                                       lists(fields[separator + 3], "cpu");
        if (!matches) continue;
        // Reaching here means at least eight fields, so fields[3] (root) and fields[4] (mount
        // point) exist.
        return CgroupMount{decode_mountinfo_escapes(fields[3]), decode_mountinfo_escapes(fields[4])};
    }
    return std::nullopt;
}

std::optional<std::string> cgroup_directory(const CgroupMount& mount, std::string_view cgroup_path) {
    const std::string_view root = without_trailing_slashes(mount.root);
    const std::string_view path = without_trailing_slashes(cgroup_path);
    if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/') return std::nullopt;
    if (has_dot_components(path)) return std::nullopt;
    std::string_view relative;
    // With mount point /sys/fs/cgroup: root "/" and path "/a/b" give /sys/fs/cgroup/a/b; root "/a"
    // and path "/a" give the mount point itself; root "/a" and path "/ab" give none, since the
    // byte after the root must be '/'.
    if (root == "/") {
        relative = path.substr(1);
    } else if (path == root) {
        relative = {};
    } else if (path.starts_with(root) && path[root.size()] == '/') {
        relative = path.substr(root.size() + 1);
    } else {
        return std::nullopt;
    }
    std::string directory(without_trailing_slashes(mount.mount_point));
    if (!relative.empty()) {
        // A mount point of "/" already ends in a slash, so it and "a" give "/a".
        if (directory != "/") directory.push_back('/');
        directory.append(relative);
    }
    return directory;
}

std::optional<std::uint64_t> quota_cpus(std::string_view quota, std::string_view period) {
    return cpus_from(single_number(quota), single_number(period));
}

std::optional<std::uint64_t> cpu_max_cpus(std::string_view cpu_max) {
    const auto words = split_whitespace(cpu_max);
    if (words.size() != 2) return std::nullopt;
    return cpus_from(parse_unsigned_decimal(words[0]), parse_unsigned_decimal(words[1]));
}

std::optional<std::uint64_t> read_cgroup_cpu_quota(const std::string& root) {
    const std::optional<std::string> cgroup_file = read_file(root + "/proc/self/cgroup");
    if (!cgroup_file) return std::nullopt;
    const std::optional<CgroupMembership> membership = find_cpu_cgroup(*cgroup_file);
    if (!membership) return std::nullopt;
    const std::optional<std::string> mountinfo = read_file(root + "/proc/self/mountinfo");
    if (!mountinfo) return std::nullopt;
    const std::optional<CgroupMount> mount = find_cgroup_mount(*mountinfo, membership->version);
    if (!mount) return std::nullopt;
    const std::optional<std::string> directory = cgroup_directory(*mount, membership->path);
    if (!directory) return std::nullopt;
    const std::string base = root + *directory;

    if (membership->version == CgroupVersion::V2) {
        const std::optional<std::string> cpu_max = read_file(base + "/cpu.max");
        return cpu_max ? cpu_max_cpus(*cpu_max) : std::nullopt;
    }
    const std::optional<std::string> quota = read_file(base + "/cpu.cfs_quota_us");
    const std::optional<std::string> period = read_file(base + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    return quota_cpus(*quota, *period);
}

}  // namespace kestrune::gpu
