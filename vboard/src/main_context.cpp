#include "main_context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#ifdef VB_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                     size_t *size_old);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
}
#endif

#ifdef VB_TSAN
extern "C" {
void *__tsan_get_current_fiber(void);
void *__tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void *fiber);
void __tsan_switch_to_fiber(void *fiber, unsigned flags);
}
#endif

#ifdef VB_FAST_SWITCH
// vb_switch_stack(save, load): pushes the callee-saved registers (and the SSE and x87 control
// words) on the present stack, stores the stack pointer in *save, takes `load` as the stack
// pointer and pops what the other side pushed when it switched away. A new context's stack is
// laid out as if it had switched away just before vb_context_entry, with its MainContext in rbx.
extern "C" void vb_switch_stack(void **save, void *load);
extern "C" void vb_context_entry();
extern "C" [[noreturn]] void vb_context_main(vb::MainContext *self) {
    vb::MainContext::run(self);
}
asm(R"(
    .text
    .globl vb_switch_stack
    .hidden vb_switch_stack
    .type vb_switch_stack, @function
    .p2align 4
vb_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vb_switch_stack, .-vb_switch_stack

    .globl vb_context_entry
    .hidden vb_context_entry
    .type vb_context_entry, @function
    .p2align 4
vb_context_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %rbx, %rdi
    call vb_context_main
    ud2
    .cfi_endproc
    .size vb_context_entry, .-vb_context_entry
)");
#endif

namespace vb {

MainContext::MainContext(std::function<void()> body, size_t stack_size)
    : body_(std::move(body)), stack_size_(stack_size) {
#ifdef VB_TSAN
    fiber_ = __tsan_create_fiber(0);
#endif
    stack_ = mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack_ == MAP_FAILED) {
        std::perror("vboard: main context stack");
        std::abort();
    }
#ifdef VB_FAST_SWITCH
    // What vb_switch_stack pops, from the top of the stack down: the entry as return address,
    // rbp, rbx (this context), r12 to r15, and the control words as they are now. The stack
    // pointer is 16-byte aligned once the return has taken the entry address.
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(mxcsr), "=m"(fpucw));
    auto *top = reinterpret_cast<uint64_t *>(static_cast<char *>(stack_) + stack_size_);
    top[-1] = reinterpret_cast<uint64_t>(&vb_context_entry);
    top[-2] = 0;
    top[-3] = reinterpret_cast<uint64_t>(this);
    top[-4] = top[-5] = top[-6] = top[-7] = 0;
    top[-8] = uint64_t(mxcsr) | uint64_t(fpucw) << 32;
    context_sp_ = &top[-8];
#else
    getcontext(&ctx_);
    ctx_.uc_stack.ss_sp = stack_;
    ctx_.uc_stack.ss_size = stack_size_;
    ctx_.uc_link = nullptr;
    const auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&ctx_, reinterpret_cast<void (*)()>(&MainContext::trampoline), 2,
                static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
#endif
}

MainContext::~MainContext() {
#ifdef VB_TSAN
    __tsan_destroy_fiber(fiber_);
#endif
#ifdef VB_ASAN
    __asan_unpoison_memory_region(stack_, stack_size_);
#endif
    munmap(stack_, stack_size_);
}

#ifndef VB_FAST_SWITCH
void MainContext::trampoline(unsigned hi, unsigned lo) {
    run(reinterpret_cast<MainContext *>((uintptr_t(hi) << 32) | uintptr_t(lo)));
}
#endif

void MainContext::run(MainContext *self) {
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
    self->body_();
    std::fprintf(stderr, "vboard: main context body returned\n");
    std::abort();
}

void MainContext::resume() {
#ifdef VB_TSAN
    caller_fiber_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber_, 0);
#endif
#ifdef VB_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_, stack_size_);
#endif
#ifdef VB_FAST_SWITCH
    vb_switch_stack(&caller_sp_, context_sp_);
#else
    swapcontext(&caller_, &ctx_);
#endif
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void MainContext::yield() {
#ifdef VB_TSAN
    __tsan_switch_to_fiber(caller_fiber_, 0);
#endif
#ifdef VB_ASAN
    __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
#ifdef VB_FAST_SWITCH
    vb_switch_stack(&context_sp_, caller_sp_);
#else
    swapcontext(&ctx_, &caller_);
#endif
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

} // namespace vb
