// SPDX-License-Identifier: MIT
// From clone to exec: the run's box made in the init (identity, a new root,
// its mounts, its name), then the program's process set up in one flat list
// of steps (session, streams, signals, limits, keyring, identity,
// capabilities, Landlock, descriptors, directory, the filter) and executed.
// Everything that runs between clone and exec makes no allocation and only
// system calls: the program's process shares the init's memory until it
// executes, and the probe tries a box in a copy of the check, whose other
// threads' locks a copy would inherit held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "sandbox.h"

namespace answer_check {

// The step that failed, as a run tells it: "cannot <describe(step)>".
enum Step : int {
    none,
    map_user,
    make_mounts_private,
    mount_root,
    bind_system,
    write_etc,
    make_dev,
    mount_tmp,
    mount_proc,
    bind_kept,
    enter_root,
    name_host,
    watch_parent,
    join_cgroup,
    start_process,
    start_session,
    set_up_streams,
    reset_signals,
    limit_cpu,
    limit_file_size,
    limit_open_files,
    disable_core_dumps,
    limit_address_space,
    limit_processes,
    join_keyring,
    forbid_new_privileges,
    drop_capabilities,
    take_identity,
    confine_file_access,
    close_descriptors,
    enter_directory,
    filter_calls,
    execute,
    steps
};
const char* describe(Step step);

// A path of the machine's shown in the box at the same path.
struct Bind {
    std::string path;
    bool writable = false;
    // Filled in by the init, before its mounts hide the path.
    int fd = -1;
    bool dir = false;
    unsigned long flags = 0; // its mount's own (nosuid, noexec...), which a bind keeps
};

// A top-level system directory: bound read-only, or a symbolic link to
// `link` as the machine lays it out.
struct SystemDir {
    std::string path; // "/usr"
    std::string link; // "usr/bin" for a /bin that is one
};

// Everything the init and the program need, made before the clone.
struct Box {
    // The namespaces and the root.
    bool user_ns = false;
    bool namespaces = false;
    bool own_root = false;
    bool pivot = false;
    std::string uid_map, gid_map;                       // "inside outside 1", with user_ns
    std::string root_options, tmp_options, shm_options; // tmpfs's: size, inodes, mode
    std::vector<SystemDir> system;
    std::vector<std::string> etc_bound; // below /etc, bound read-only where they exist
    std::string passwd, group;          // /etc's, written
    std::vector<Bind> binds;            // the program, what it may read and write
    bool keep_dir = false;              // the init opens its directory for the check
    int dir_fd = -1;                    // then that descriptor

    // The program.
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr;
    int null_fd = -1, out_fd = -1, err_fd = -1, ruleset = -1;
    int cgroup_fd = -1; // its cgroup's cgroup.procs, which the init moves itself into
    int abi = 0;
    rlim_t cpu = 0, file_size = 0, open_files = 0, address_space = 0;
    rlim_t nproc = 0; // RLIMIT_NPROC, where the kernel counts the run's alone; 0: none
    uid_t uid = static_cast<uid_t>(-1); // set, with gid, where not -1 (the check is root)
    gid_t gid = static_cast<gid_t>(-1);
    sock_fprog filter{0, nullptr}; // none where its len is 0
};

// A box with the namespaces this machine gives, the check's own uid and gid
// mapped in its user namespace where it has one; the rest is the run's.
Box box_for(const Machine& machine);

// The clone flags for the box's namespaces.
unsigned long clone_flags(const Box& box);

// In the init just cloned: its user mapped, its root made and entered, its
// name set. The failed step, errno set; none when all went well.
Step enter_box(Box& box);

// In the program's process: every step to exec. Tells a failure on
// `told_fd` as {step, errno} and exits.
[[noreturn]] void become_program(const Box& box, int told_fd);

// The check's own command line and environment, as its memory holds them,
// noted once: the init blanks its copy of them, so that /proc/1 shows none.
void note_command_line();
void blank_command_line();

// Landlock: the kernel's ABI (0: none, errno set), and a ruleset of all the
// rights `abi` knows with the system's directories readable, /dev/null
// writable; -1 with errno set when the kernel refuses.
int landlock_abi();
int landlock_ruleset(int abi);
enum class Access { read, write };
// Adds `path` to `ruleset`, directories and files alike; a missing path
// is nothing to add. False with errno set otherwise. Safe in the child.
bool landlock_allow(int ruleset, int abi, const char* path, Access access);

// Text put together where nothing may be allocated: each appends at `at`,
// ends it with a NUL, and returns where that NUL is.
char* put_text(char* at, const char* text);
char* put_number(char* at, long n); // in decimal, n >= 0

} // namespace answer_check
