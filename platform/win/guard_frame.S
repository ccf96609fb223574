# Two frames for fault translation on Windows x64, written by hand because
# GCC cannot attach an exception handler of our own to a C++ function.
#
# PlatformGuardFrame(body, context) calls body(context) in a frame whose
# language handler is PlatformGuardHandler (platform/win/seh_win.cpp), so that
# a processor fault anywhere below it reaches that handler during the search
# phase of exception dispatch.
#
# PlatformFaultTrampoline is where the handler resumes a faulting thread: the
# handler has pushed the fault address + 1 as a return address, so the frame
# looks like a call made by the faulting instruction. The trampoline keeps an
# exact unwind description (rbp-based frame) while it realigns the stack, and
# calls PlatformRaiseTranslated, which throws through the faulting frame.

        .text

        .globl  PlatformGuardFrame
        .def    PlatformGuardFrame; .scl 2; .type 32; .endef
        .seh_proc PlatformGuardFrame
PlatformGuardFrame:
        pushq   %rbp
        .seh_pushreg %rbp
        movq    %rsp, %rbp
        .seh_setframe %rbp, 0
        subq    $32, %rsp
        .seh_stackalloc 32
        .seh_endprologue
        movq    %rcx, %rax
        movq    %rdx, %rcx
        callq   *%rax
        nop
        movq    %rbp, %rsp
        popq    %rbp
        ret
        .seh_handler PlatformGuardHandler, @except
        .seh_endproc

        .globl  PlatformFaultTrampoline
        .def    PlatformFaultTrampoline; .scl 2; .type 32; .endef
        .seh_proc PlatformFaultTrampoline
PlatformFaultTrampoline:
        pushq   %rbp
        .seh_pushreg %rbp
        movq    %rsp, %rbp
        .seh_setframe %rbp, 0
        .seh_endprologue
        andq    $-16, %rsp
        subq    $32, %rsp
        callq   PlatformRaiseTranslated
        int3
        .seh_endproc
