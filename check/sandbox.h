// SPDX-License-Identifier: MIT
// What a run may reach: found once per command, by trying what this kernel
// gives the check's user, and told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace answer_check {

// One protection a run has, or lacks and why.
struct Protection {
    std::string name; // a few words, the same on every machine: "own PID namespace"
    bool holds = false;
    std::string why; // where it does not: what the kernel said, or what is missing
};

class Sandbox {
public:
    // Makes the check itself undumpable first (no process of the same user
    // may trace it or open its memory), then tries each part once. Never
    // throws for a part it cannot have.
    static Sandbox probe();

    // Every protection, in one order, whether it holds or not.
    [[nodiscard]] const std::vector<Protection>& protections() const { return protections_; }
    [[nodiscard]] bool complete() const;

    // What run() reads: which parts to set up. Public to run.cpp alone in spirit.
    bool user_ns = false;     // its own user namespace (then also what follows)
    bool other_ns = false;    // its own PID, network, mount and IPC namespaces
    bool private_tmp = false; // private, size-limited /tmp and /dev/shm mounted
    bool own_proc = false;    // a /proc of its PID namespace's mounted
    int landlock_abi = 0;     // 0: no Landlock

private:
    std::vector<Protection> protections_;
};

// What the sandbox's run and probe share. Everything here that runs in a
// child between clone and exec makes no allocation and only system calls:
// the check has other threads, whose locks the child would inherit held.
namespace sandbox_detail {

// The step that failed, as a run tells it: "cannot <name>".
enum Step : int {
    none,
    map_user,
    make_mounts_private,
    mount_tmp,
    mount_shm,
    bind_kept,
    mount_proc,
    bring_up_loopback,
    watch_parent,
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
    forbid_new_privileges,
    drop_capabilities,
    confine_file_access,
    close_descriptors,
    enter_directory,
    execute,
    steps
};
const char* describe(Step step);

// What a child needs to set up its namespaces, all made beforehand.
struct Namespaces {
    bool user = false;
    bool others = false;
    bool private_tmp = false;
    bool own_proc = false;
    std::string uid_map;     // "uid uid 1"
    std::string gid_map;     // "gid gid 1"
    std::string tmp_options; // tmpfs's: size, mode
    // What lies under /tmp and must be seen again at its own path (the
    // program, what it may read or write), bound back from a descriptor
    // that the child opens before its tmpfs hides the path.
    struct Kept {
        std::string path;
        int fd = -1;
        bool dir = false;
    };
    std::vector<Kept> kept;
};
Namespaces namespaces_for(const Sandbox& sandbox, std::uint64_t tmp_size);
// The clone flags for them.
unsigned long clone_flags(const Namespaces& ns);
// In the child just cloned: the maps and mounts, the loopback up. The
// failed step, errno set; none when all went well.
Step enter(Namespaces& ns);

// Landlock: a ruleset of all the rights `abi` knows, the system's
// directories readable, /dev/null writable. -1 with errno set when the
// kernel refuses.
int landlock_ruleset(int abi);
enum class Access { read, write };
// Adds `path` to `ruleset`, directories and files alike; a missing path
// is nothing to add. False with errno set otherwise. Safe in the child.
bool landlock_allow(int ruleset, int abi, const char* path, Access access);
// In the child, once its limits are set: confines it. False with errno set.
bool landlock_enforce(int ruleset);

// Text put together where nothing may be allocated: each appends at `at`,
// ends it with a NUL, and returns where that NUL is.
char* put_text(char* at, const char* text);
char* put_number(char* at, long n); // in decimal, n >= 0

} // namespace sandbox_detail

} // namespace answer_check
