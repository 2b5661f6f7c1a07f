#pragma once
// The program as a service: whether a service manager runs it, where the
// packaged service keeps its folders, and the `plivon-server call` words that
// reach a server as it was started.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plivon::platform {

// Whether a service manager started this very process (SYSTEMD_EXEC_PID
// names it), so a reason goes to its journal in a service's words. A child
// that inherited the service's environment is not the service.
bool running_as_service();

// The system unit a service manager runs this process in
// ("plivon-server.service"), as libsystemd finds it, else as the unit names
// itself in PLIVON_SERVICE_UNIT (its sandbox may hide what libsystemd
// reads); none outside one.
std::optional<std::string> service_unit();

// The folder the packaged service's data folders are made in, as its unit
// sets XDG_DATA_HOME: /var/lib/plivon, or PLIVON_SERVICE_DATA_HOME.
std::filesystem::path service_data_home();
// The service's data folder: in service_data_home(), scoped to the
// environment its own choice names (production when it cannot be read).
std::filesystem::path service_data_dir();

// The name of a user, or "uid N" when it has none.
std::string user_name(uid_t uid);

// A word for a POSIX shell: as it is when it holds nothing the shell reads
// specially, else in single quotes.
std::string shell_word(std::string_view text);

// The words before a command that run it as `user` from an administrator's
// shell: "sudo -u USER" where sudo is installed (on PATH), else root's own
// "runuser -u USER --" (a system installed with a root password has no sudo).
std::string as_user_words(std::string_view user);

// The words that run a command on the server of `data_dir`, run by this
// process's user, from an administrator's login shell: "plivon-server call",
// with "--data-dir DIR" unless DIR is where that user's own call looks, and
// as_user_words() before it when a service manager runs the server.
std::string call_prefix(const std::filesystem::path& data_dir);

}  // namespace plivon::platform
