#include "platform/mounts.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plivon::platform {
namespace fs = std::filesystem;
namespace {

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as three octal digits after a backslash.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = line.find(' ', start);
        out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        at = end;
    }
    return out;
}

bool has_option(std::string_view options, std::string_view wanted) {
    std::size_t at = 0;
    while (at <= options.size()) {
        const std::size_t comma = options.find(',', at);
        const std::string_view option = options.substr(at, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - at);
        if (option == wanted) return true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return false;
}

// Whether `inner` is `outer` or lies below it, by whole names.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The nearest folder of `path` that exists, links resolved.
fs::path nearest_existing(const fs::path& path) {
    std::error_code ec;
    fs::path at = path.lexically_normal();
    while (!at.empty()) {
        if (fs::exists(at, ec)) {
            const fs::path real = fs::canonical(at, ec);
            return ec ? at : real;
        }
        if (at == at.root_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    return at.empty() ? fs::path("/") : at;
}

}  // namespace

std::optional<MountOf> mount_in(std::string_view mountinfo, const fs::path& path) {
    const fs::path target = nearest_existing(path);
    std::optional<MountOf> best;
    std::size_t best_depth = 0;
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::vector<std::string_view> fields = words(mountinfo.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 6) continue;
        const fs::path point = unescape(fields[4]);
        if (!at_or_below(target, point)) continue;
        const auto depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
        // The same folder mounted again covers what was there: the later line wins.
        if (best && depth < best_depth) continue;
        const std::string_view super = dash + 3 < fields.size() ? fields[dash + 3] : std::string_view{};
        best = MountOf{point, has_option(fields[5], "ro"), has_option(super, "ro")};
        best_depth = depth;
    }
    return best;
}

std::optional<MountOf> mount_of(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return mount_in(text.str(), path);
}

std::optional<fs::path> removable_media_root(const fs::path& path) {
    static const std::array<fs::path, 3> kRoots{"/run/media", "/media", "/mnt"};
    const fs::path normal = path.lexically_normal();
    for (const auto& root : kRoots) {
        if (normal != root && at_or_below(normal, root)) return root;
    }
    return std::nullopt;
}

bool removable_drive_missing(const fs::path& path) {
    const auto root = removable_media_root(path);
    if (!root) return false;
    const auto mount = mount_of(path);
    if (!mount) return false;
    // Mounted below the media folder: the drive (or something standing in
    // for it) is there.
    return !(at_or_below(mount->mount_point, *root) && mount->mount_point.lexically_normal() != *root);
}

}  // namespace plivon::platform
