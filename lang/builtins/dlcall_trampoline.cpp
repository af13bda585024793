// dlcall trampoline: the one piece of the native call that C++ cannot say.
//
// All sixteen stack slots are always copied: a callee reads only the slots
// its own parameters occupy, and a fixed frame keeps the stack pointer
// 16-byte aligned at the call without any arithmetic on the count.
#include "lang/builtins/dlcall_trampoline.h"

#if !defined(__x86_64__) || !defined(__linux__)
#error "the native call trampoline is written for x86-64 Linux"
#endif

asm(R"(
    .text
    .p2align 4
    .globl vel_dlcall_invoke
    .hidden vel_dlcall_invoke
    .type vel_dlcall_invoke, @function
vel_dlcall_invoke:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    movq %rdi, %rbx
    subq $128, %rsp

    xorq %rcx, %rcx
1:
    movq 120(%rbx,%rcx,8), %rax
    movq %rax, (%rsp,%rcx,8)
    incq %rcx
    cmpq $16, %rcx
    jne 1b

    movq 56(%rbx), %xmm0
    movq 64(%rbx), %xmm1
    movq 72(%rbx), %xmm2
    movq 80(%rbx), %xmm3
    movq 88(%rbx), %xmm4
    movq 96(%rbx), %xmm5
    movq 104(%rbx), %xmm6
    movq 112(%rbx), %xmm7

    movq 16(%rbx), %rsi
    movq 24(%rbx), %rdx
    movq 32(%rbx), %rcx
    movq 40(%rbx), %r8
    movq 48(%rbx), %r9
    movq 8(%rbx), %rdi
    movq 248(%rbx), %rax
    movq 0(%rbx), %r11
    call *%r11

    movq %rax, 256(%rbx)
    movq %xmm0, 264(%rbx)

    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size vel_dlcall_invoke, .-vel_dlcall_invoke
)");
