// SPDX-License-Identifier: MIT
#include "filter.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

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

// A call the filter answers other than by allowing it: by `error`, or by
// the block of its own given.
struct Answer {
    std::uint32_t nr;
    int error;                      // EPERM or ENOSYS, where `block` is empty
    std::vector<sock_filter> block; // looks at its arguments, and answers
};

template <std::size_t N>
void add(std::vector<Answer>& answers, const Refused (&calls)[N])
{
    for (const Refused& r : calls)
        answers.push_back({r.nr, r.error, {}});
}

// The calls answered, found by a search over their numbers, sorted: the
// kernel runs the filter once for every call's number when it installs it,
// at every run, to learn which it allows outright, and a list searched
// from its start would be that cost many times over.
class Layout {
public:
    Layout(std::vector<sock_filter>& f, std::vector<Answer> answers)
        : f_(f), answers_(std::move(answers))
    {
        std::sort(answers_.begin(), answers_.end(),
                  [](const Answer& a, const Answer& b) { return a.nr < b.nr; });
        search(0, answers_.size());
        // The answers, after the search, each jump aimed at its own.
        const std::size_t allow = f_.size();
        f_.push_back(give(SECCOMP_RET_ALLOW));
        for (std::size_t at : allowing_)
            aim(f_[at].jf, at, allow);
        const std::size_t eperm = f_.size();
        f_.push_back(refuse(EPERM));
        const std::size_t enosys = f_.size();
        f_.push_back(refuse(ENOSYS));
        std::vector<std::size_t> blocks;
        for (const Answer& a : answers_) {
            blocks.push_back(f_.size());
            f_.insert(f_.end(), a.block.begin(), a.block.end());
        }
        for (const auto& [at, index] : jumps_) {
            const Answer& a = answers_[index];
            const std::size_t to = !a.block.empty()    ? blocks[index]
                                   : a.error == ENOSYS ? enosys
                                                       : eperm;
            if (a.block.empty() && a.error != EPERM && a.error != ENOSYS)
                throw std::logic_error("the system-call filter answers only EPERM and ENOSYS");
            aim(f_[at].jt, at, to);
        }
    }

private:
    // Answers [from, to): halved by their numbers while there are more than
    // a few, which are then compared one by one; the last comparison's
    // other way is the one allowing any other call.
    void search(std::size_t from, std::size_t to)
    {
        if (to - from <= 3) {
            for (std::size_t i = from; i < to; ++i) {
                jumps_.push_back({f_.size(), i});
                f_.push_back(jump_if(BPF_JEQ, answers_[i].nr, 0, 0));
            }
            allowing_.push_back(f_.size() - 1);
            return;
        }
        const std::size_t middle = from + (to - from) / 2;
        const std::size_t split = f_.size();
        f_.push_back(jump_if(BPF_JGE, answers_[middle].nr, 0, 0));
        search(from, middle);
        aim(f_[split].jt, split, f_.size());
        search(middle, to);
    }

    // The jump `offset` of the instruction at `at`, aimed at `to`.
    static void aim(std::uint8_t& offset, std::size_t at, std::size_t to)
    {
        if (to - at - 1 > 255)
            throw std::logic_error("the system-call filter cannot be laid out");
        offset = static_cast<std::uint8_t>(to - at - 1);
    }

    std::vector<sock_filter>& f_;
    std::vector<Answer> answers_;
    std::vector<std::pair<std::size_t, std::size_t>> jumps_; // where, to which answer
    std::vector<std::size_t> allowing_;                      // each search's last comparison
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
    std::vector<Answer> answers;
    add(answers, always);
    if (!rules.ptrace)
        add(answers, tracing);
    if (rules.truncate_by_path)
        add(answers, truncation);
    if (rules.metadata_by_path)
        add(answers, metadata);
    answers.push_back(
        {nr_clone,
         0,
         {load(arg_low(0)), jump_if(BPF_JSET, new_namespaces, 0, 1), refuse(EPERM), allow}});
    answers.push_back(
        {nr_kill,
         0,
         {load(arg_low(0)), jump_if(BPF_JEQ, 0xffffffffU, 0, 1), refuse(EPERM), allow}});
    answers.push_back({nr_ioctl,
                       0,
                       {load(arg_low(1)), jump_if(BPF_JEQ, tiocsti, 2, 0),
                        jump_if(BPF_JEQ, tioclinux, 1, 0), allow, refuse(EPERM)}});
    const Layout laid(f, std::move(answers));
    return f;
}

#else

std::vector<sock_filter> call_filter(const CallRules&)
{
    return {};
}

#endif

} // namespace answer_check
