#!/usr/bin/python3
"""Runs a program with a part of the system taken away, as a sandbox or an
older kernel would take it, for the tests of what the program does then:

    confined.py [--refuse-openat2 ENOSYS|EPERM] [--without-own-descriptors] -- PROGRAM [ARG...]

`--refuse-openat2`: a seccomp filter answers every openat2 with that error,
as a kernel without the call (ENOSYS) or a sandbox that forbids it (EPERM)
does. `--without-own-descriptors`: the program runs in a mount namespace of
its own where its /proc/self/fd is an empty folder, as where /proc is not
mounted, the rest of /proc (its own executable's link) left as it is. Where the confinement cannot be had (no right to
make a mount namespace, a processor this filter does not know) it exits 3
with a sentence on standard error, before the program starts."""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
# openat2 has one number on every processor.
SYS_OPENAT2 = 437
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MS_RDONLY = 1

libc = ctypes.CDLL(None, use_errno=True)


def cannot(sentence):
    print(f"confined.py: {sentence}", file=sys.stderr)
    sys.exit(3)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]


def refuse_openat2(code):
    arch = AUDIT_ARCH.get(platform.machine())
    if arch is None:
        cannot(f"no seccomp filter for {platform.machine()}")

    def op(code_, jt, jf, k):
        return struct.pack("HBBI", code_, jt, jf, k)

    load, equal, give = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    program = b"".join([
        op(load, 0, 0, 4),  # the call's processor
        op(equal, 0, 3, arch),
        op(load, 0, 0, 0),  # the call's number
        op(equal, 0, 1, SYS_OPENAT2),
        op(give, 0, 0, SECCOMP_RET_ERRNO | code),
        op(give, 0, 0, SECCOMP_RET_ALLOW),
    ])
    buffer = ctypes.create_string_buffer(program, len(program))
    fprog = SockFprog(len(program) // 8, ctypes.cast(buffer, ctypes.c_char_p))
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        cannot(f"no_new_privs: {os.strerror(ctypes.get_errno())}")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        cannot(f"seccomp: {os.strerror(ctypes.get_errno())}")


def without_own_descriptors():
    if libc.unshare(CLONE_NEWNS) != 0:
        cannot(f"a mount namespace of its own: {os.strerror(ctypes.get_errno())}")
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        cannot(f"private mounts: {os.strerror(ctypes.get_errno())}")
    # The program keeps this process's id through the exec.
    descriptors = f"/proc/{os.getpid()}/fd".encode()
    if libc.mount(b"none", descriptors, b"tmpfs", MS_RDONLY, b"size=4k") != 0:
        cannot(f"an empty folder over {descriptors.decode()}: {os.strerror(ctypes.get_errno())}")


def main(args):
    if "--" not in args:
        cannot("usage: confined.py [--refuse-openat2 ENOSYS|EPERM] [--without-own-descriptors] -- PROGRAM [ARG...]")
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    if "--without-own-descriptors" in options:
        without_own_descriptors()
    if "--refuse-openat2" in options:
        refuse_openat2(getattr(errno, options[options.index("--refuse-openat2") + 1]))
    os.execv(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
