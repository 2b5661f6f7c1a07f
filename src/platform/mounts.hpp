#pragma once
// The mount that holds a path, as this process sees it (/proc/self/mountinfo),
// so a folder that cannot be written can be told apart: a drive mounted
// read-only, a read-only view of a writable one (a service's sandbox, a
// read-only bind), and a removable drive that is not mounted at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::platform {

struct MountOf {
    std::filesystem::path mount_point;
    bool view_read_only = false;   // this mount's own options say ro
    bool drive_read_only = false;  // the file system itself is ro (its super options)
};

// The mount of the nearest existing folder of `path` (links resolved) in
// `mountinfo`, a text in the form of /proc/self/mountinfo; none when nothing
// matches or the text cannot be read.
std::optional<MountOf> mount_in(std::string_view mountinfo, const std::filesystem::path& path);
// The same in this process's own mount table.
std::optional<MountOf> mount_of(const std::filesystem::path& path);

// Where removable drives are mounted (/media, /run/media, /mnt): the folder
// at or below which `path` expects its drive, when it is under one of them.
std::optional<std::filesystem::path> removable_media_root(const std::filesystem::path& path);

// Whether `path` lies under a removable-media folder while no file system is
// mounted below that folder on its way: its drive is not there (plugged out,
// or not mounted yet), and what is written would land on the system's disk,
// or nowhere.
bool removable_drive_missing(const std::filesystem::path& path);

}  // namespace plivon::platform
