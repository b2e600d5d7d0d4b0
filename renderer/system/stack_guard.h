// The stack that nested rays and shader links may use.
#pragma once

#include <cstdint>

#include <cstddef>
#include <functional>
#include <string>

namespace host {

// Rays nest (a shader traces, the trace shades) and so do shader links, and
// the scene decides how deep. Before each level the renderer asks whether
// enough stack is left for one more; when it is not, the level is not run
// and the place is recorded, so that the render fails with an error instead
// of dying of a signal.

// Stack size given to render threads.
constexpr size_t kRenderThreadStack = size_t(64) << 20;

// Sets the stack size of worker threads for the rest of the process; called
// before the first worker thread starts (ray tracing device, render arena).
void reserveRenderThreadStacks();

// Runs `work` on a thread with a stack of kRenderThreadStack bytes: the
// calling thread when its own is as large, else a thread started for it.
void runWithRenderStack(const std::function<void()>& work);

// True when the calling thread has less than a safe reserve of stack left.
bool stackNearlyExhausted();
// The address below which the calling thread's reserve begins (0 when its
// stack is not known): a thread that keeps it can check its stack inline,
// with stackBelow.
uintptr_t stackLimitOfThisThread();
inline bool stackBelow(uintptr_t limit) {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit;
}

// Records that a level was refused for lack of stack, at `what` (a node name
// or a kind of ray). The first record of a render is kept.
void noteStackExhausted(const std::string& what);

// The record since the last call, and clears it; false when there is none.
bool takeStackExhaustion(std::string* what);

}  // namespace host
