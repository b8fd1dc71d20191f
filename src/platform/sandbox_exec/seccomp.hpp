// The system call filter every command of a kept sandbox runs under. The executor installs it on itself once
// its own set-up is done (the set-up needs keyctl, which the filter refuses) and before it says it is ready, so
// every command, its descendant, inherits it; no process can remove or loosen a filter once it is in place.
//
// The filter refuses, with EPERM, the calls that reach past the sandbox or into the kernel's riskier corners,
// and allows everything else: an allow-list would break the compilers, interpreters and test runners commands
// use. Most of what it refuses also needs a capability the sandbox's processes lack; the filter keeps the
// refusal when that no longer holds (a sandbox that keeps a capability, a kernel bug in a capability check).
// Plain data and one function that installs it; nothing here allocates.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::sandbox::seccomp {

// System call numbers are per architecture: the filter judges only the table it was built for.
#if defined(__x86_64__) && !defined(__ILP32__)
inline constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
// x32 calls arrive with the native arch and their own numbers, marked by this bit.
inline constexpr std::uint32_t FOREIGN_NUMBERS = 0x40000000;  // __X32_SYSCALL_BIT
#elif defined(__aarch64__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
inline constexpr std::uint32_t FOREIGN_NUMBERS = 0;
#else
#error "the command filter knows the system call table of little-endian x86_64 and aarch64 only"
#endif

// Refused with EPERM. Each group says why.
inline constexpr std::array REFUSED{
    // io_uring performs reads, writes, connects and opens in the kernel's own workers, out of sight of any
    // later filter, and has been the source of many kernel exploits.
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    // New namespaces: a user namespace hands its creator every capability inside it, and with them the mount
    // and network code the sandbox keeps out of reach; joining another namespace leaves the sandbox's.
    // Namespaces made by clone are judged by its flags below.
    SYS_unshare,
    SYS_setns,
    // Keys: a key is found by a serial number that is the same for the whole machine, and its permissions
    // name the user as the machine knows it, so a key one sandbox makes readable to its user can be read from
    // every other sandbox of that user (another session's); keys also count against that user's quota.
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    // Kernel code and the running kernel itself.
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    // Programs run inside the kernel, and hardware counters that measure other processes and the kernel.
    SYS_bpf,
    SYS_perf_event_open,
    // Stalls the kernel at a page fault of the caller's choosing: the classic way to win a kernel race.
    SYS_userfaultfd,
    // Opens a file by its handle, past every directory permission and outside the sandbox's mounts.
    SYS_open_by_handle_at,
    // The sandbox's mounts are fixed at its start: it must not mount, unmount or move the root, with the old
    // call or the new mount API.
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_move_mount,
    SYS_open_tree,
    SYS_fspick,
    SYS_mount_setattr,
    // The machine's swap and its power.
    SYS_swapon,
    SYS_swapoff,
    SYS_reboot,
};

// clone refused when its flags ask for any new namespace, as unshare is refused whatever its flags: the same
// escape by another call. CLONE_NEWTIME is left out: in clone's flags that bit is part of the exit signal, and
// clone cannot make a time namespace.
inline constexpr std::uint32_t NAMESPACE_FLAGS =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// clone3 passes its flags in memory a filter cannot read. ENOSYS makes the C library fall back on clone, whose
// flags the filter sees (glibc's posix_spawn, pthread_create and fork do, as container runtimes rely on).
inline constexpr std::uint32_t CLONE3_ANSWER = SECCOMP_RET_ERRNO | ENOSYS;
inline constexpr std::uint32_t REFUSE = SECCOMP_RET_ERRNO | EPERM;
inline constexpr std::uint32_t ALLOW = SECCOMP_RET_ALLOW;
// A call of another architecture's table (i386 through int 0x80 on x86_64, arm32 on aarch64, x32) cannot be
// judged by this table's numbers, and no program the sandbox runs needs one: the whole process goes, loudly
// (SIGSYS), rather than on with a filter it slipped past.
inline constexpr std::uint32_t FOREIGN = SECCOMP_RET_KILL_PROCESS;

namespace detail {

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
    return {code, if_true, if_false, k};
}

constexpr std::uint32_t NR = offsetof(seccomp_data, nr);
constexpr std::uint32_t ARCH = offsetof(seccomp_data, arch);
// The low half of the first argument on a little-endian machine: clone's flags (x86_64 and aarch64 both take
// them first), whose namespace bits all lie in the low half.
constexpr std::uint32_t FIRST_ARGUMENT_LOW = offsetof(seccomp_data, args);

// No call has this number; the kernel answers it with ENOSYS, and a tracer that skips a call shows it.
constexpr std::uint32_t NO_CALL = 0xffffffff;

constexpr std::size_t LENGTH = 4 + (FOREIGN_NUMBERS != 0 ? 3 : 0) + 2 * REFUSED.size() + 2 + 5;

}  // namespace detail

using Program = std::array<sock_filter, detail::LENGTH>;

// The filter as classic BPF, read from the top; each test jumps over the return that follows it when it fails.
constexpr Program program() {
    using namespace detail;
    Program p{};
    std::size_t at = 0;
    p[at++] = statement(BPF_LD | BPF_W | BPF_ABS, ARCH);
    p[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0);
    p[at++] = statement(BPF_RET | BPF_K, FOREIGN);
    p[at++] = statement(BPF_LD | BPF_W | BPF_ABS, NR);
    if constexpr (FOREIGN_NUMBERS != 0) {
        p[at++] = jump(BPF_JMP | BPF_JGE | BPF_K, FOREIGN_NUMBERS, 0, 2);
        p[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, NO_CALL, 1, 0);
        p[at++] = statement(BPF_RET | BPF_K, FOREIGN);
    }
    for (auto number : REFUSED) {
        p[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1);
        p[at++] = statement(BPF_RET | BPF_K, REFUSE);
    }
    p[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone3), 0, 1);
    p[at++] = statement(BPF_RET | BPF_K, CLONE3_ANSWER);
    p[at++] = jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(SYS_clone), 0, 3);
    p[at++] = statement(BPF_LD | BPF_W | BPF_ABS, FIRST_ARGUMENT_LOW);
    p[at++] = jump(BPF_JMP | BPF_JSET | BPF_K, NAMESPACE_FLAGS, 0, 1);
    p[at++] = statement(BPF_RET | BPF_K, REFUSE);
    p[at++] = statement(BPF_RET | BPF_K, ALLOW);
    // Evaluated at compile time (see install): a miscount fails the build.
    if (at != p.size()) throw std::logic_error("the filter's length is miscounted");
    return p;
}

// Installs the filter on the calling process (and so on everything it starts afterwards). It sets
// no_new_privs first, which the kernel requires of a process without CAP_SYS_ADMIN and which keeps a
// set-user-ID program from running with more than its caller. False with errno set when either step fails.
inline bool install() {
    static constexpr Program filter = program();
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace platform::sandbox::seccomp
