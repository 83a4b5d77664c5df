// SPDX-License-Identifier: MIT
#include "filter.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>

namespace answer_check {

#if defined(__x86_64__)

namespace {

// x86-64's numbers, as the kernel fixes them: named here, since the C
// library's headers may be older than the calls.
struct Refused {
    std::uint32_t nr;
    int error;
};

const Refused always[] = {
    {41, EPERM},   // socket
    {435, ENOSYS}, // clone3: its flags are in memory, out of the filter's sight
    {272, EPERM},  // unshare
    {308, EPERM},  // setns
    {165, EPERM},  // mount
    {166, EPERM},  // umount2
    {155, EPERM},  // pivot_root
    {428, EPERM},  // open_tree
    {429, EPERM},  // move_mount
    {430, EPERM},  // fsopen
    {431, EPERM},  // fsconfig
    {432, EPERM},  // fsmount
    {433, EPERM},  // fspick
    {442, EPERM},  // mount_setattr
    {425, EPERM},  // io_uring_setup
    {426, EPERM},  // io_uring_enter
    {427, EPERM},  // io_uring_register
    {321, EPERM},  // bpf
    {323, EPERM},  // userfaultfd
    {298, EPERM},  // perf_event_open
    {248, EPERM},  // add_key
    {249, EPERM},  // request_key
    {250, EPERM},  // keyctl
    {310, EPERM},  // process_vm_readv
    {311, EPERM},  // process_vm_writev
    {438, EPERM},  // pidfd_getfd
    {440, EPERM},  // process_madvise
    {303, EPERM},  // name_to_handle_at
    {304, EPERM},  // open_by_handle_at
    {300, EPERM},  // fanotify_init
    {319, EPERM},  // memfd_create: its pages are counted by no sample
    {447, EPERM},  // memfd_secret
    {246, EPERM},  // kexec_load
    {320, EPERM},  // kexec_file_load
    {175, EPERM},  // init_module
    {313, EPERM},  // finit_module
    {176, EPERM},  // delete_module
    {163, EPERM},  // acct
    {167, EPERM},  // swapon
    {168, EPERM},  // swapoff
    {169, EPERM},  // reboot
};

const Refused tracing[] = {
    {101, EPERM}, // ptrace
};

const Refused truncation[] = {
    {76, EPERM}, // truncate
};

const Refused metadata[] = {
    {90, EPERM},  // chmod
    {268, EPERM}, // fchmodat
    {452, EPERM}, // fchmodat2
    {92, EPERM},  // chown
    {94, EPERM},  // lchown
    {260, EPERM}, // fchownat
    {132, EPERM}, // utime
    {235, EPERM}, // utimes
    {261, EPERM}, // futimesat
    {280, EPERM}, // utimensat
    {188, EPERM}, // setxattr
    {189, EPERM}, // lsetxattr
    {197, EPERM}, // removexattr
    {198, EPERM}, // lremovexattr
};

constexpr std::uint32_t nr_clone = 56;
constexpr std::uint32_t nr_kill = 62;
constexpr std::uint32_t nr_ioctl = 16;
constexpr std::uint32_t tiocsti = 0x5412;
constexpr std::uint32_t tioclinux = 0x541C;
constexpr std::uint32_t x32_bit = 0x40000000;
constexpr std::uint32_t new_namespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET |
                                         CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP |
                                         0x00000080U; // CLONE_NEWTIME

constexpr std::uint32_t arg_low(std::uint32_t i)
{
    // The low half of argument i, on a little-endian machine.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args)) + 8U * i;
}

sock_filter load(std::uint32_t at)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);
}

sock_filter jump_if(std::uint16_t op, std::uint32_t k, std::uint8_t yes, std::uint8_t no)
{
    return BPF_JUMP(BPF_JMP | op | BPF_K, k, yes, no);
}

sock_filter give(std::uint32_t action)
{
    return BPF_STMT(BPF_RET | BPF_K, action);
}

sock_filter refuse(int error)
{
    return give(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

// Each call's own block: where the number is not `nr`, past the block.
void on_call(std::vector<sock_filter>& f, std::uint32_t nr, const std::vector<sock_filter>& block)
{
    f.push_back(jump_if(BPF_JEQ, nr, 0, static_cast<std::uint8_t>(block.size())));
    f.insert(f.end(), block.begin(), block.end());
}

// The calls refused outright, one comparison each, jumping to a shared
// answer at the program's end: the kernel compiles the filter for every
// run, and its length is that cost.
class Refusals {
public:
    template <std::size_t N>
    void add(std::vector<sock_filter>& f, const Refused (&calls)[N])
    {
        for (const Refused& r : calls) {
            jumps_.push_back({f.size(), r.error});
            f.push_back(jump_if(BPF_JEQ, r.nr, 0, 0));
        }
    }

    // The answers, placed last, and each jump aimed at its own.
    void finish(std::vector<sock_filter>& f) const
    {
        const std::size_t eperm = f.size();
        f.push_back(refuse(EPERM));
        const std::size_t enosys = f.size();
        f.push_back(refuse(ENOSYS));
        for (const auto& [at, error] : jumps_) {
            const std::size_t to = (error == ENOSYS ? enosys : eperm) - at - 1;
            if (to > 255 || (error != EPERM && error != ENOSYS))
                throw std::logic_error("the system-call filter cannot be laid out");
            f[at].jt = static_cast<std::uint8_t>(to);
        }
    }

private:
    std::vector<std::pair<std::size_t, int>> jumps_;
};

} // namespace

std::vector<sock_filter> call_filter(const CallRules& rules)
{
    const sock_filter allow = give(SECCOMP_RET_ALLOW);
    std::vector<sock_filter> f = {
        load(offsetof(seccomp_data, arch)),
        jump_if(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0),
        refuse(EPERM),
        load(offsetof(seccomp_data, nr)),
        jump_if(BPF_JGE, x32_bit, 0, 1),
        refuse(EPERM),
    };
    Refusals refused;
    refused.add(f, always);
    if (!rules.ptrace)
        refused.add(f, tracing);
    if (rules.truncate_by_path)
        refused.add(f, truncation);
    if (rules.metadata_by_path)
        refused.add(f, metadata);
    on_call(f, nr_clone,
            {load(arg_low(0)), jump_if(BPF_JSET, new_namespaces, 0, 1), refuse(EPERM), allow});
    on_call(f, nr_kill,
            {load(arg_low(0)), jump_if(BPF_JEQ, 0xffffffffU, 0, 1), refuse(EPERM), allow});
    on_call(f, nr_ioctl,
            {load(arg_low(1)), jump_if(BPF_JEQ, tiocsti, 2, 0), jump_if(BPF_JEQ, tioclinux, 1, 0),
             allow, refuse(EPERM)});
    f.push_back(allow);
    refused.finish(f);
    return f;
}

#else

std::vector<sock_filter> call_filter(const CallRules&)
{
    return {};
}

#endif

} // namespace answer_check
