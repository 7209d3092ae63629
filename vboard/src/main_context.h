// The firmware's main context: a coroutine on its own stack, resumed by the board's scheduler and
// suspended from inside a register access or a spin hint when virtual time reaches a stop point.
#pragma once
#include <cstddef>
#include <functional>
#include <ucontext.h>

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

  private:
    static void trampoline(unsigned hi, unsigned lo);
    std::function<void()> body_;
    void *stack_ = nullptr;
    size_t stack_size_;
    ucontext_t ctx_{}, caller_{};
    // AddressSanitizer bookkeeping of the two stacks.
    void *fake_stack_ = nullptr;
    const void *caller_bottom_ = nullptr;
    size_t caller_size_ = 0;
};

} // namespace vb
