#include "main_context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define VB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VB_ASAN 1
#endif
#endif

#ifdef VB_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                     size_t *size_old);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
}
#endif

namespace vb {

MainContext::MainContext(std::function<void()> body, size_t stack_size)
    : body_(std::move(body)), stack_size_(stack_size) {
    stack_ = mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack_ == MAP_FAILED) {
        std::perror("vboard: main context stack");
        std::abort();
    }
    getcontext(&ctx_);
    ctx_.uc_stack.ss_sp = stack_;
    ctx_.uc_stack.ss_size = stack_size_;
    ctx_.uc_link = nullptr;
    const auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&ctx_, reinterpret_cast<void (*)()>(&MainContext::trampoline), 2,
                static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
}

MainContext::~MainContext() {
#ifdef VB_ASAN
    __asan_unpoison_memory_region(stack_, stack_size_);
#endif
    munmap(stack_, stack_size_);
}

void MainContext::trampoline(unsigned hi, unsigned lo) {
    auto *self = reinterpret_cast<MainContext *>((uintptr_t(hi) << 32) | uintptr_t(lo));
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
    self->body_();
    std::fprintf(stderr, "vboard: main context body returned\n");
    std::abort();
}

void MainContext::resume() {
#ifdef VB_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_, stack_size_);
#endif
    swapcontext(&caller_, &ctx_);
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void MainContext::yield() {
#ifdef VB_ASAN
    __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
    swapcontext(&ctx_, &caller_);
#ifdef VB_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

} // namespace vb
