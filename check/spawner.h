// SPDX-License-Identifier: MIT
// Where every run's init is started: a process of the check's own, forked
// while the check has one thread and little memory. A fork of the check
// itself, once its threads run, would copy all their page tables at every
// run and make each thread fault its memory back in, every page of it a
// flush of the TLB on every CPU the check runs on.
#pragma once

#include <string>
#include <sys/types.h>

#include "run.h"
#include "sandbox.h"
#include "util.h"

namespace answer_check {

// A run's descriptors, as its init takes them.
struct RunFds {
    int null = -1, out = -1, err = -1; // the program's standard streams
    int stop = -1;                     // readable, or ended, when the check says stop
    // A socket: the init's pidfd comes on it, then the init's report; or
    // the step that failed before the init started.
    int report = -1;
    int cgroup = -1; // its cgroup's cgroup.procs; -1: none
};

// What the init of one run is started with, beside its descriptors.
struct Start {
    const Job* job = nullptr;
    std::string dir;                    // where it writes, and starts
    bool keep_dir = false;              // that directory handed back with the report
    uid_t uid = static_cast<uid_t>(-1); // its own uid and gid, where not -1
    gid_t gid = static_cast<gid_t>(-1);
};

class Spawner {
public:
    // Forks the spawner for runs on `machine`. It ends when this does, or
    // with the thread that made it.
    explicit Spawner(const Machine& machine);
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;
    Spawner(Spawner&&) = delete;
    Spawner& operator=(Spawner&&) = delete;
    ~Spawner();

    // Asks for an init; it answers on `fds.report`. Safe from several
    // threads at once. False, errno set, where the spawner cannot be asked.
    [[nodiscard]] bool start(const Start& start, const RunFds& fds) const;

private:
    Fd socket_;
    pid_t pid_ = -1;
};

} // namespace answer_check
