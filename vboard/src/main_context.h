// The firmware's main context: a coroutine on its own stack, resumed by the board's scheduler and
// suspended from inside a register access or a spin hint when virtual time reaches a stop point.
//
// A ring switches contexts thousands of times per virtual second, so on x86-64 the switch is a
// few instructions that swap the callee-saved registers and the stack pointer; swapcontext also
// saves and restores the signal mask, a system call each way, which nothing here needs. Other
// machines use swapcontext.
#pragma once
#include <cstddef>
#include <functional>

#if defined(__x86_64__)
#define VB_FAST_SWITCH 1
#else
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VB_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VB_TSAN 1
#endif
#endif

namespace vb {

class MainContext {
  public:
    // `body` runs on the new stack; it must never return (the board ends it in an idle loop).
    explicit MainContext(std::function<void()> body, size_t stack_size = 1u << 20);
    ~MainContext();
    MainContext(const MainContext &) = delete;
    MainContext &operator=(const MainContext &) = delete;

    void resume(); // scheduler -> main context, until it yields
    void yield();  // main context -> scheduler

    // Where a new context starts, on its own stack.
    [[noreturn]] static void run(MainContext *self);

  private:
    std::function<void()> body_;
    void *stack_ = nullptr;
    size_t stack_size_;
#ifdef VB_FAST_SWITCH
    void *context_sp_ = nullptr; // saved stack pointers of the two sides
    void *caller_sp_ = nullptr;
#else
    static void trampoline(unsigned hi, unsigned lo);
    ucontext_t ctx_{}, caller_{};
#endif
#ifdef VB_TSAN
    // ThreadSanitizer's view of the context, and of whoever resumed it last: each has its own
    // call stack there, and the switches order what the two sides do.
    void *fiber_ = nullptr;
    void *caller_fiber_ = nullptr;
#endif
#ifdef VB_ASAN
    // AddressSanitizer bookkeeping of the two stacks.
    void *fake_stack_ = nullptr;
    const void *caller_bottom_ = nullptr;
    size_t caller_size_ = 0;
#endif
};

} // namespace vb
