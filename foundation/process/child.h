// A started child process that leads its own process group (spawn.h), from
// its start until it has been reaped.
//
// Exit is observed without reaping: the child stays a zombie until reap(),
// so its pid, and with it its group id, cannot be reused meanwhile and
// kill_group() never reaches a stranger. The destructor kills the group and
// reaps the child unless reap() was called.
//
// Not thread-safe: a Child belongs to the thread that waits for it.
#pragma once

#include <sys/types.h>

namespace bedrune::process {

class Child {
 public:
  // Takes charge of `pid`, a child of this process started by spawn().
  explicit Child(pid_t pid);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // A descriptor that polls readable (POLLIN) once the child has exited: its
  // process descriptor (pidfd_open). -1 where the kernel offers none (ENOSYS
  // on old kernels, EPERM under a strict seccomp filter); callers then
  // notice the exit only by calling exited(), at intervals of their choice.
  int exit_fd() const { return exit_fd_; }

  // True once the child has exited; it is not reaped. IOError when the
  // child cannot be waited for.
  bool exited();

  // SIGKILL to the child's whole group.
  void kill_group();

  // Waits for the child to exit, reaps it and returns its wait status. Call
  // once.
  int reap();

 private:
  pid_t pid_;
  int exit_fd_ = -1;
  bool reaped_ = false;
};

// The exit status, or -N when signal N ended the child, of a wait status.
int returncode_of(int status);

// Makes every Child from now on behave as if the kernel had no process
// descriptors (exit_fd() -1), so that the fallback can be tested.
void disable_process_descriptors_for_testing(bool disabled);

}  // namespace bedrune::process
